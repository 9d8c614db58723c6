#pragma once
#include <cstdint>
#include <optional>
#include <string>

// Checks the device's ext2/3/4 file system and shrinks it, or shrinks its single-device btrfs,
// to size_kib KiB; true only when the file system itself then reports at most that size.
bool check_and_shrink_filesystem(const std::string& device, std::uint64_t size_kib);

// The number that follows key on a line of a file-system tool's report, such as
// "Block count:              51200" (key "Block count:") or "num_devices\t\t2" (key
// "num_devices"); nullopt when no line carries key followed by white space and a number alone.
std::optional<std::uint64_t> reported_number(const std::string& report, const std::string& key);
// An ext file system's size in bytes from "dumpe2fs -h": block count times block size.
std::optional<std::uint64_t> ext_reported_size(const std::string& report);
