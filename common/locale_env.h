#pragma once
#include <string>

inline constexpr const char* LOCALE_FILE = "/etc/default/locale";
inline constexpr const char* TEXT_DOMAIN = "brix-crypt";

// Puts the KEY=VALUE lines of the locale file into the environment, then selects the locale and
// the gettext domain "brix-crypt".
void load_locale_environment(const std::string& path);
