#pragma once
#include <cstdint>
#include <string>

// Checks the device's ext2/3/4 file system and shrinks it, or shrinks its single-device btrfs,
// to size_kib KiB; true only when the file system itself then reports at most that size.
bool check_and_shrink_filesystem(const std::string& device, std::uint64_t size_kib);

