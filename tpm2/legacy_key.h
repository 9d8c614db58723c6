/*
 * Location and PCR list of the legacy disk key, and its reader.
 */
#pragma once
#include <string>

inline constexpr const char* LEGACY_DISK_KEY_DIR = "/etc/mirova/disk_key/";
inline constexpr const char* LEGACY_PCR = "23";

std::string read_legacy_disk_key(const std::string& device);
