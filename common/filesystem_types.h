#pragma once
#include <string>

// The file systems the driver can shrink and roll back, and the tools that check them.
inline constexpr const char* BTRFS_TYPE = "btrfs";
inline constexpr const char* E2FSCK_PROGRAM = "/sbin/e2fsck";
inline constexpr const char* BTRFS_PROGRAM = "/bin/btrfs";

// The ext family that e2fsck and resize2fs serve alike.
inline bool is_ext_type(const std::string& type) {
    return type == "ext4" || type == "ext3" || type == "ext2";
}
