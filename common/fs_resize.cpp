#include "fs_resize.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "block_device.h"
#include "filesystem_types.h"
#include "fs_superblock.h"
#include "process.h"
#include "status.h"
#include "uuid.h"

namespace {

constexpr const char* E2FSCK_FORCE_YES = "-fy";
constexpr const char* RESIZE2FS = "/sbin/resize2fs";
constexpr const char* BTRFS_MOUNT_PREFIX = "/tmp/btrfs-";

constexpr const char* MSG_COMMAND = "{}";
constexpr const char* MSG_SIZE = "size of {} is {}K";
constexpr const char* MSG_CHECK_FAILED = "failed to check file system of {}: {}";
constexpr const char* MSG_EXT_SHRINK_FAILED = "failed to shrink device";
// Logged as it stands, braces included: it goes in as an argument, never as a format.
constexpr const char* MSG_BTRFS_SHRINK_FAILED = "failed to shrink device {}";
constexpr const char* MSG_BTRFS_MOUNT_FAILED = "failed to mount root ret: {}";
constexpr const char* MSG_NO_REPORT = "cannot read the size that the file system on {} reports";
constexpr const char* MSG_BTRFS_DEVICES =
    "btrfs on {} spans {} devices: only a btrfs on one device can be shrunk for encryption";
constexpr const char* MSG_NOT_SHRUNK = "file system on {} reports {} bytes after the shrink, more than {}";

std::string size_argument(std::uint64_t size_kib) {
    return std::to_string(size_kib) + "K";
}

// The file system must be clean before resize2fs will touch it. A run that repairs something
// ends non-zero, so one more run shows whether the repair left it clean.
bool check_ext(const std::string& device) {
    const std::vector<std::string> args{E2FSCK_FORCE_YES, device};
    spdlog::info(MSG_COMMAND, command_text(E2FSCK_PROGRAM, args));
    return run_program(E2FSCK_PROGRAM, args) || run_program(E2FSCK_PROGRAM, args);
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

// The temporary directory that btrfs is mounted on for its shrink, and that mount. Its end
// unmounts, and removes the directory only once nothing is mounted on it: a removal must never
// reach into the file system that is being shrunk.
class TemporaryMount {
public:
    explicit TemporaryMount(std::string dir) : dir_(std::move(dir)) {
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        made_ = !ec;
    }
    ~TemporaryMount() {
        if (mounted_ && ::umount(dir_.c_str()) != 0) {
            return;
        }
        if (made_ && !keep_dir_) {
            std::error_code ec;
            std::filesystem::remove(dir_, ec);
        }
    }
    TemporaryMount(const TemporaryMount&) = delete;
    TemporaryMount& operator=(const TemporaryMount&) = delete;

    bool made() const { return made_; }
    const std::string& dir() const { return dir_; }
    // The mount call's return value.
    int mount(const std::string& device) {
        const int ret = ::mount(device.c_str(), dir_.c_str(), BTRFS_TYPE, 0, nullptr);
        mounted_ = ret == 0;
        return ret;
    }
    // The directory stays behind, empty, once the mount is undone.
    void keep_dir() { keep_dir_ = true; }

private:
    std::string dir_;
    bool made_ = false;
    bool mounted_ = false;
    bool keep_dir_ = false;
};

// The superblock that the file system keeps on the device, read from the device itself; nothing
// when there is no valid one of the family.
std::optional<Superblock> own_superblock(const std::string& device, FsFamily family) {
    const std::vector<std::uint8_t> head = read_device_prefix(device, SUPERBLOCK_AREA_SIZE);
    for (const Superblock& sb : find_superblocks(head)) {
        if (sb.family == family) {
            return sb;
        }
    }
    return std::nullopt;
}

// btrfs shrinks only while mounted, so it gets a mount directory of its own for the call.
bool shrink_btrfs(const std::string& device, std::uint64_t size_kib) {
    // "btrfs filesystem resize" names no device and shrinks device 1: on a btrfs of several
    // devices that may be another one, and the start would then overwrite this one's data.
    const std::optional<Superblock> sb = own_superblock(device, FsFamily::btrfs);
    if (!sb) {
        write_encrypt_status(STATUS_RESIZE_FAILED);
        spdlog::error(MSG_NO_REPORT, device);
        return false;
    }
    if (sb->devices != 1) {
        write_encrypt_status(STATUS_RESIZE_FAILED);
        spdlog::error(MSG_BTRFS_DEVICES, device, sb->devices);
        return false;
    }
    TemporaryMount mount(BTRFS_MOUNT_PREFIX + generate_uuid());
    if (!mount.made()) {
        write_encrypt_status(STATUS_RESIZE_FAILED);
        return false;
    }
    const int ret = mount.mount(device);
    if (ret != 0) {
        write_encrypt_status(STATUS_RESIZE_FAILED);
        spdlog::info(MSG_BTRFS_MOUNT_FAILED, ret);
        return false;
    }
    const std::string size = size_argument(size_kib);
    spdlog::info(MSG_SIZE, device, size_kib);
    const std::vector<std::string> shrink{"filesystem", "resize", size, mount.dir()};
    spdlog::info(MSG_COMMAND, command_text(BTRFS_PROGRAM, shrink));
    if (run_program(BTRFS_PROGRAM, shrink)) {
        return true;
    }
    write_encrypt_status(STATUS_RESIZE_FAILED);
    spdlog::error(MSG_COMMAND, MSG_BTRFS_SHRINK_FAILED);
    run_program(BTRFS_PROGRAM, {"filesystem", "resize", "max", mount.dir()});
    mount.keep_dir();
    return false;
}

// The start that follows overwrites the device's last 32 MiB: a tool that said it shrank the
// file system is taken at its word only when the file system agrees, in its own superblock
// (which no label can forge, as it could a line of a tool's report).
bool shrink_verified(const std::string& device, const std::string& type, std::uint64_t size_kib) {
    const std::optional<Superblock> sb =
        own_superblock(device, is_ext_type(type) ? FsFamily::ext : FsFamily::btrfs);
    if (!sb) {
        write_encrypt_status(STATUS_RESIZE_FAILED);
        spdlog::error(MSG_NO_REPORT, device);
        return false;
    }
    if (sb->device_bytes > size_kib * 1024) {
        write_encrypt_status(STATUS_RESIZE_FAILED);
        spdlog::error(MSG_NOT_SHRUNK, device, sb->device_bytes, size_kib * 1024);
        return false;
    }
    return true;
}

}  // namespace

bool check_and_shrink_filesystem(const std::string& device, std::uint64_t size_kib) {
    const std::string type = get_blkid_tag(device, TYPE_TAG);
    bool shrunk = false;
    if (is_ext_type(type)) {
        shrunk = shrink_ext(device, type, size_kib);
    } else if (type == BTRFS_TYPE) {
        shrunk = shrink_btrfs(device, size_kib);
    } else {
        return false;
    }
    return shrunk && shrink_verified(device, type, size_kib);
}
