#pragma once
#include <string>

// Where the driver mounts the boot partition for its whole run; its status file and the
// fingerprint of an encryption start lie below it.
inline constexpr const char* BOOT_MOUNT_POINT = "/boot/";

class BootMount {
public:
    explicit BootMount(const std::string& mount_point);
    ~BootMount();
    BootMount(const BootMount&) = delete;
    BootMount& operator=(const BootMount&) = delete;

    bool mount();
    void unmount();

    std::string mount_point;
};

std::string find_fstab_device(const std::string& mount_point, const std::string& fstab_path);
std::string find_fstab_mount_point(const std::string& device, const std::string& fstab_path);
