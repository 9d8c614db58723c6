#pragma once
#include <string>

#include "boot_dir.h"

class BootMount {
public:
    explicit BootMount(const std::string& mount_point);
    ~BootMount();
    BootMount(const BootMount&) = delete;
    BootMount& operator=(const BootMount&) = delete;

    // Mounts the boot partition; true when it is mounted on the mount point.
    bool mount();
    // Unmounts what mount() mounted, and nothing else: whatever sat on the mount point before,
    // or after a mount that failed, stays.
    void unmount();

    std::string mount_point;

private:
    bool mounted_ = false;
};
