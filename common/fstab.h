#pragma once
#include <optional>
#include <string>

// Word 1 (device specification) and word 2 (mount point) of an fstab entry.
struct FstabEntry {
    std::string device;
    std::string mount_point;
};

// The entry on one line of an fstab; nothing for a comment, a blank line, or a line with fewer
// than six fields or with a '#' anywhere.
std::optional<FstabEntry> parse_fstab_entry(const std::string& line);
std::string find_fstab_device(const std::string& mount_point, const std::string& fstab_path);
std::string find_fstab_mount_point(const std::string& device, const std::string& fstab_path);
