#pragma once
#include <cstdint>
#include <string>

bool check_and_shrink_filesystem(const std::string& device, std::uint64_t size_kib);
