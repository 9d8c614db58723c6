#include "fs_resize.h"

#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "block_device.h"
#include "filesystem_types.h"
#include "process.h"
#include "status.h"
#include "uuid.h"

namespace {

constexpr const char* E2FSCK_FORCE_YES = "-fy";
constexpr const char* RESIZE2FS = "/sbin/resize2fs";
constexpr const char* BTRFS_MOUNT_PREFIX = "/tmp/btrfs-";
constexpr const char* DUMPE2FS = "/sbin/dumpe2fs";
// What the file systems report about themselves: ext in its superblock summary, btrfs in the
// superblock of the device that is read, whose dev_item describes that device alone.
constexpr const char* EXT_BLOCK_COUNT = "Block count:";
constexpr const char* EXT_BLOCK_SIZE = "Block size:";
constexpr const char* BTRFS_DEVICES = "num_devices";
constexpr const char* BTRFS_DEVICE_BYTES = "dev_item.total_bytes";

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

// Removes the temporary mount directory, but only once nothing is mounted on it: a removal must
// never reach into the file system that is being shrunk.
void unmount_and_remove(const std::string& dir) {
    if (::umount(dir.c_str()) == 0) {
        std::error_code ec;
        std::filesystem::remove(dir, ec);
    }
}

// A tool's report on standard output, or "" when the tool failed.
std::string report_of(const std::string& program, const std::vector<std::string>& args) {
    const ChildResult result = run_child(ChildRequest{program, args, std::nullopt, ChildOutput::capture});
    return result.succeeded() ? result.output : std::string();
}

std::optional<std::uint64_t> btrfs_reported(const std::string& device, const std::string& key) {
    return reported_number(report_of(BTRFS_PROGRAM, {"inspect-internal", "dump-super", device}), key);
}

// btrfs shrinks only while mounted, so it gets a mount directory of its own for the call.
bool shrink_btrfs(const std::string& device, std::uint64_t size_kib) {
    // "btrfs filesystem resize" names no device and shrinks device 1: on a btrfs of several
    // devices that may be another one, and the start would then overwrite this one's data.
    const std::optional<std::uint64_t> devices = btrfs_reported(device, BTRFS_DEVICES);
    if (!devices) {
        write_encrypt_status(STATUS_RESIZE_FAILED);
        spdlog::error(MSG_NO_REPORT, device);
        return false;
    }
    if (*devices != 1) {
        write_encrypt_status(STATUS_RESIZE_FAILED);
        spdlog::error(MSG_BTRFS_DEVICES, device, *devices);
        return false;
    }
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
    spdlog::info(MSG_COMMAND, command_text(BTRFS_PROGRAM, shrink));
    if (run_program(BTRFS_PROGRAM, shrink)) {
        unmount_and_remove(dir);
        return true;
    }
    write_encrypt_status(STATUS_RESIZE_FAILED);
    spdlog::error(MSG_COMMAND, MSG_BTRFS_SHRINK_FAILED);
    run_program(BTRFS_PROGRAM, {"filesystem", "resize", "max", dir});
    // The empty directory stays behind after a failed shrink; only the mount is undone.
    ::umount(dir.c_str());
    return false;
}

// The start that follows overwrites the device's last 32 MiB: a tool that said it shrank the
// file system is taken at its word only when the file system agrees.
bool shrink_verified(const std::string& device, const std::string& type, std::uint64_t size_kib) {
    const std::optional<std::uint64_t> bytes = is_ext_type(type)
                                                   ? ext_reported_size(report_of(DUMPE2FS, {"-h", device}))
                                                   : btrfs_reported(device, BTRFS_DEVICE_BYTES);
    if (!bytes) {
        write_encrypt_status(STATUS_RESIZE_FAILED);
        spdlog::error(MSG_NO_REPORT, device);
        return false;
    }
    if (*bytes > size_kib * 1024) {
        write_encrypt_status(STATUS_RESIZE_FAILED);
        spdlog::error(MSG_NOT_SHRUNK, device, *bytes, size_kib * 1024);
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::uint64_t> reported_number(const std::string& report, const std::string& key) {
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, key.size(), key) != 0 || line.size() == key.size() ||
            (line[key.size()] != ' ' && line[key.size()] != '\t')) {
            continue;
        }
        std::istringstream rest(line.substr(key.size()));
        std::string word;
        std::string extra;
        rest >> word;
        if (word.empty() || word.size() > 20 || word.find_first_not_of("0123456789") != std::string::npos ||
            (rest >> extra)) {
            return std::nullopt;
        }
        try {
            return std::stoull(word);
        } catch (const std::exception&) {
            return std::nullopt;  // beyond 64 bits
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> ext_reported_size(const std::string& report) {
    const std::optional<std::uint64_t> count = reported_number(report, EXT_BLOCK_COUNT);
    const std::optional<std::uint64_t> size = reported_number(report, EXT_BLOCK_SIZE);
    if (!count || !size || (*size != 0 && *count > std::numeric_limits<std::uint64_t>::max() / *size)) {
        return std::nullopt;
    }
    return *count * *size;
}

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
