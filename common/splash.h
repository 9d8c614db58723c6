#pragma once
#include <cstdint>
#include <string>

// Shows text on the boot splash through "plymouth display-message", then pauses delay_ms.
void show_plymouth_message(const std::string& text, std::int32_t delay_ms);
