#pragma once
#include <string>

// Where the boot partition is mounted: the driver mounts it there for its whole run.
inline constexpr const char* BOOT_MOUNT_POINT = "/boot/";

// The programs' own directory on the boot partition: the status file and the fingerprints of
// an encryption start lie below it.
inline const std::string BRIX_BOOT_DIR = std::string(BOOT_MOUNT_POINT) + "brix-crypt/";
