/*
 * Mounts the boot partition named by the /boot entry of /etc/fstab, resolving UUID= or PARTUUID=
 * specs to a device node and mounting it with the file system type blkid probes. Only a successful
 * mount sets mounted_, so unmount and the destructor undo that mount alone.
 */
#include "boot_mount.h"

#include <cerrno>
#include <sys/mount.h>

#include <spdlog/spdlog.h>

#include "block_device.h"
#include "fstab.h"

namespace {

constexpr const char* FSTAB_FILE = "/etc/fstab";
constexpr const char* BOOT_ENTRY = "/boot";

constexpr const char* MSG_FSTAB_NEEDED = "/etc/fstab is needed";
constexpr const char* MSG_INVALID_BOOT_TYPE = "Invalid boot device type";
constexpr const char* MSG_BOOT_MOUNT_FAILED = "To load encrypting config, a boot mounting is needed: {}";

}  // namespace

BootMount::BootMount(const std::string& mount_point_in) : mount_point(mount_point_in) {}

BootMount::~BootMount() {
    unmount();
}

bool BootMount::mount() {
    const std::string device = resolve_device_path(find_fstab_device(BOOT_ENTRY, FSTAB_FILE));
    if (device.empty()) {
        spdlog::info(MSG_FSTAB_NEEDED);
        return false;
    }
    const std::string type = get_blkid_tag(device, TYPE_TAG);
    if (type.empty()) {
        spdlog::error(MSG_INVALID_BOOT_TYPE);
        return false;
    }
    if (::mount(device.c_str(), mount_point.c_str(), type.c_str(), 0, nullptr) < 0) {
        spdlog::info(MSG_BOOT_MOUNT_FAILED, errno);
        return false;
    }
    mounted_ = true;
    return true;
}

void BootMount::unmount() {
    if (mounted_) {
        ::umount(mount_point.c_str());
        // Cleared even when umount fails, so a later call or the destructor never retries.
        mounted_ = false;
    }
}
