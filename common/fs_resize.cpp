#include "fs_resize.h"

#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "block_device.h"
#include "process.h"
#include "status.h"
#include "uuid.h"

namespace {

constexpr const char* E2FSCK = "/sbin/e2fsck";
constexpr const char* E2FSCK_FORCE_YES = "-fy";
constexpr const char* RESIZE2FS = "/sbin/resize2fs";
constexpr const char* BTRFS = "/bin/btrfs";
constexpr const char* BTRFS_TYPE = "btrfs";
constexpr const char* BTRFS_MOUNT_PREFIX = "/tmp/btrfs-";
constexpr const char* TAG_TYPE = "TYPE";

constexpr const char* MSG_COMMAND = "{}";
constexpr const char* MSG_SIZE = "size of {} is {}K";
constexpr const char* MSG_CHECK_FAILED = "failed to check file system of {}: {}";
constexpr const char* MSG_EXT_SHRINK_FAILED = "failed to shrink device";
// Logged as it stands, braces included: it goes in as an argument, never as a format.
constexpr const char* MSG_BTRFS_SHRINK_FAILED = "failed to shrink device {}";
constexpr const char* MSG_BTRFS_MOUNT_FAILED = "failed to mount root ret: {}";

bool is_ext(const std::string& type) {
    return type == "ext4" || type == "ext3" || type == "ext2";
}

std::string size_argument(std::uint64_t size_kib) {
    return std::to_string(size_kib) + "K";
}

// The file system must be clean before resize2fs will touch it. A run that repairs something
// ends non-zero, so one more run shows whether the repair left it clean.
bool check_ext(const std::string& device) {
    const std::vector<std::string> args{E2FSCK_FORCE_YES, device};
    spdlog::info(MSG_COMMAND, command_text(E2FSCK, args));
    return run_program(E2FSCK, args) || run_program(E2FSCK, args);
}

bool shrink_ext(const std::string& device, const std::string& type, std::uint64_t size_kib) {
    if (!check_ext(device)) {
        write_encrypt_status(STATUS_INVALID_DEVICE_TYPE);
        spdlog::error(MSG_CHECK_FAILED, device, type);
        return false;
    }
    const std::string size = size_argument(size_kib);
    spdlog::info(MSG_SIZE, device, size_kib);
    const std::vector<std::string> shrink{device, size};
    spdlog::info(MSG_COMMAND, command_text(RESIZE2FS, shrink));
    if (run_program(RESIZE2FS, shrink)) {
        return true;
    }
    write_encrypt_status(STATUS_RESIZE_FAILED);
    spdlog::error(MSG_EXT_SHRINK_FAILED);
    // Without a size resize2fs fills the device again, undoing whatever part of the shrink ran.
    run_program(RESIZE2FS, {device});
    return false;
}

// Removes the temporary mount directory, but only once nothing is mounted on it: a removal must
// never reach into the file system that is being shrunk.
void unmount_and_remove(const std::string& dir) {
    if (::umount(dir.c_str()) == 0) {
        std::error_code ec;
        std::filesystem::remove(dir, ec);
    }
}

// btrfs shrinks only while mounted, so it gets a mount directory of its own for the call.
bool shrink_btrfs(const std::string& device, std::uint64_t size_kib) {
    const std::string dir = BTRFS_MOUNT_PREFIX + generate_uuid();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return false;
    }
    const int ret = ::mount(device.c_str(), dir.c_str(), BTRFS_TYPE, 0, nullptr);
    if (ret != 0) {
        spdlog::info(MSG_BTRFS_MOUNT_FAILED, ret);
        std::filesystem::remove(dir, ec);
        return false;
    }
    const std::string size = size_argument(size_kib);
    spdlog::info(MSG_SIZE, device, size_kib);
    const std::vector<std::string> shrink{"filesystem", "resize", size, dir};
    spdlog::info(MSG_COMMAND, command_text(BTRFS, shrink));
    if (run_program(BTRFS, shrink)) {
        unmount_and_remove(dir);
        return true;
    }
    write_encrypt_status(STATUS_RESIZE_FAILED);
    spdlog::error(MSG_COMMAND, MSG_BTRFS_SHRINK_FAILED);
    run_program(BTRFS, {"filesystem", "resize", "max", dir});
    // The empty directory stays behind after a failed shrink; only the mount is undone.
    ::umount(dir.c_str());
    return false;
}

}  // namespace

bool check_and_shrink_filesystem(const std::string& device, std::uint64_t size_kib) {
    const std::string type = get_blkid_tag(device, TAG_TYPE);
    if (is_ext(type)) {
        return shrink_ext(device, type, size_kib);
    }
    if (type == BTRFS_TYPE) {
        return shrink_btrfs(device, size_kib);
    }
    return false;
}
