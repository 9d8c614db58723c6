#include "encrypt_backup.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "block_device.h"
#include "boot_mount.h"
#include "filesystem_types.h"
#include "luks_status.h"
#include "owned.h"
#include "process.h"
#include "safe_file.h"

// The backup directory lies on the boot partition, which the driver mounts on "/boot/".
const std::string BACKUP_DIR = std::string(BOOT_MOUNT_POINT) + "brix-crypt/encrypt-backup/";

// Device offsets are unsigned 64-bit counts; every seek must be able to carry them.
static_assert(sizeof(off_t) >= 8, "a 64-bit off_t is needed for device offsets");

namespace {

constexpr const char* DMSETUP_PROGRAM = "/sbin/dmsetup";
constexpr const char* TABLE_FILE_PREFIX = "/tmp/linear_table_";
constexpr const char* MAPPING_PREFIX = "dm-";
constexpr const char* MAPPER_DIR = "/dev/mapper/";
constexpr const char* MD5_SUFFIX = ".md5";
constexpr const char* PARTUUID_TAG = "PARTUUID";
constexpr std::uint64_t SECTOR_SIZE = 512;

constexpr const char* MSG_EMPTY_DEVICE = "empty device for md5";
constexpr const char* MSG_MD5_OF_DEVICE = "md5 of device to encrypt in front 32M: {}";
constexpr const char* MSG_EMPTY_MD5 = "empty md5";
constexpr const char* MSG_NO_PARTUUID = "no partuuid for md5 device";
constexpr const char* MSG_SAVE_FAILED = "failed to save md5 file";
constexpr const char* MSG_WRITE_FAILED = "failed to write md5 file";
constexpr const char* MSG_SYNC_FAILED = "failed to sync directory {} of md5 file";
constexpr const char* MSG_REPAIRABLE = "luks header can be repair, no need to recover";
constexpr const char* MSG_STATUS = "the status of device not recoverable: {}";
constexpr const char* MSG_TRUNCATED_SIZE = "truncated device size: {}";
constexpr const char* MSG_HEADER_BLOCKS = "luks2_header_blks: {}";
constexpr const char* MSG_MAPPER_FAILED = "failed to create device mapper";
constexpr const char* MSG_NO_SAVED_MD5 = "no saved md5";
constexpr const char* MSG_NOTHING_MOVED = "device still matches its saved md5: nothing was moved";
constexpr const char* MSG_MD5_MISMATCH = "no matched md5 {} vs {}";
constexpr const char* MSG_EXT4_CHECK_FAILED = "faled to check ext4 fs";
constexpr const char* MSG_NOT_RECOVERABLE_FS = "not recoverable fs {}";
constexpr const char* MSG_TOO_SMALL = "too small device";
constexpr const char* MSG_OPEN_FAILED = "failed to open device";
constexpr const char* MSG_SEEK_END_FAILED = "failed to fseek truncated_device_size";
constexpr const char* MSG_READ_FAILED = "failed to read 16M fs header";
constexpr const char* MSG_SHORT_READ = "failed to read enough data of fs header: {}";
constexpr const char* MSG_SEEK_START_FAILED = "failed to fseek";
constexpr const char* MSG_WRITE_HEADER_FAILED = "failed to write fs header";
constexpr const char* MSG_FSYNC_FAILED = "failed to fsync after writing fs header";

// The roll-back moves its 16 MiB in pieces of this size. Source and destination never overlap
// (the device is larger than 32 MiB), so nothing has to be held whole; a piece this size keeps
// the copy as fast as the device allows, where a 16 MiB buffer cost a page fault per 4 KiB.
constexpr std::size_t COPY_PIECE_SIZE = 1 << 20;
static_assert(FS_HEADER_SIZE % COPY_PIECE_SIZE == 0, "the moved region is whole pieces");

// Reads size bytes at the descriptor's position, fewer only where the device ends; -1 on a read
// error. An interrupted read is repeated.
ssize_t read_piece(int fd, unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// The first line of a file without its newline, or "" when it cannot be read.
std::string read_first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string fingerprint_path(const std::string& partuuid) {
    return BACKUP_DIR + partuuid + MD5_SUFFIX;
}

// Makes a directory's entries durable.
bool sync_directory(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && fsync(fd.get()) == 0;
}

// Every directory from the backup directory up to the boot partition's root holds an entry on
// the way to the fingerprint (the root holds "brix-crypt", new on the first start): a power loss
// must find all of them.
bool sync_directories_to_boot_root() {
    const std::filesystem::path top = std::filesystem::path(BOOT_MOUNT_POINT).parent_path();
    for (std::filesystem::path dir = std::filesystem::path(BACKUP_DIR).parent_path();;
         dir = dir.parent_path()) {
        if (!sync_directory(dir.string())) {
            spdlog::error(MSG_SYNC_FAILED, dir.string());
            return false;
        }
        if (dir == top || !dir.has_relative_path()) {
            return true;
        }
    }
}

// The temporary device-mapper view that puts the device's last 16 MiB, where an interrupted start
// moved the file system's head, back in front of the rest of the device. The view is removed when
// its owner ends, on every road.
class HeadView {
public:
    HeadView(const std::string& device, const std::string& partuuid, std::uint64_t sectors)
        : mapping_(MAPPING_PREFIX + partuuid) {
        const std::string table_path = TABLE_FILE_PREFIX + partuuid;
        const std::string header = std::to_string(LUKS2_HEADER_SECTORS);
        const std::string rest = std::to_string(sectors);
        // Whether this succeeds shows in dmsetup's answer: it cannot build a view from a table
        // file that was not written. The file lies in /tmp, open to every user: whatever was
        // planted at its name goes, and nothing is written through a link.
        replace_file(table_path,
                     "0 " + header + " linear " + device + " " + rest + "\n" + header + " " + rest + " linear " +
                         device + " " + header + "\n",
                     UMASK_DECIDES_MODE);
        created_ = run_program(DMSETUP_PROGRAM, {"create", mapping_, table_path});
    }
    ~HeadView() {
        if (created_) {
            remove();
        }
    }
    HeadView(const HeadView&) = delete;
    HeadView& operator=(const HeadView&) = delete;

    bool created() const { return created_; }
    std::string node() const { return MAPPER_DIR + mapping_; }

    // Removes the view now; true when dmsetup ended with exit status 0.
    bool remove() {
        created_ = false;
        return run_program(DMSETUP_PROGRAM, {"remove", mapping_});
    }

private:
    std::string mapping_;
    bool created_ = false;
};

// What the view showed, and the error line that says why nothing is to be rolled back ("" for
// none). The view is gone when this returns, so the line is logged after its removal.
struct ViewVerdict {
    StartFound found;
    std::string error;
};

ViewVerdict judge_by_view(const std::string& device, const std::string& partuuid, std::uint64_t sectors) {
    HeadView view(device, partuuid, sectors);
    if (!view.created()) {
        // Nothing can be known without the view, so the fingerprint, if any, stays.
        return {StartFound::undecided, MSG_MAPPER_FAILED};
    }
    const std::string saved = read_first_line(fingerprint_path(partuuid));
    if (saved.empty()) {
        return {StartFound::none, MSG_NO_SAVED_MD5};
    }
    if (md5_of_device_prefix(device, MD5_PREFIX_SIZE) == saved) {
        return {StartFound::nothing_moved, ""};
    }
    const std::string computed = md5_of_device_prefix(view.node(), MD5_PREFIX_SIZE);
    if (computed != saved) {
        return {StartFound::unproven, fmt::format(MSG_MD5_MISMATCH, saved, computed)};
    }
    // The view reproduces the fingerprint, so whatever the device's own head shows now (a LUKS2
    // header, a torn one, or a copy-back cut off), the view holds the file system as it was.
    const std::string type = get_blkid_tag(view.node(), TYPE_TAG);
    if (is_ext_type(type)) {
        if (!run_program(E2FSCK_PROGRAM, {"-n", view.node()})) {
            return {StartFound::undecided, MSG_EXT4_CHECK_FAILED};
        }
    } else if (type == BTRFS_TYPE) {
        // "--readonly" is the option's name; btrfs-progs answers an unknown spelling with its
        // usage text and exit status 0, which would pass any device.
        if (!run_program(BTRFS_PROGRAM, {"check", "--readonly", view.node()})) {
            return {StartFound::undecided, ""};
        }
    } else {
        return {StartFound::undecided, fmt::format(MSG_NOT_RECOVERABLE_FS, type)};
    }
    if (!view.remove()) {
        return {StartFound::undecided, ""};
    }
    return {StartFound::roll_back, ""};
}

}  // namespace

EncryptBackup::EncryptBackup(const std::string& device_spec) : device(resolve_device_path(device_spec)) {}

void EncryptBackup::remove_backup() {
    std::error_code ec;
    if (std::filesystem::exists(BACKUP_DIR, ec)) {
        std::filesystem::remove_all(BACKUP_DIR, ec);
    }
}

bool EncryptBackup::has_fingerprint() const {
    const std::string partuuid = get_blkid_tag(device, PARTUUID_TAG);
    std::error_code ec;
    return !partuuid.empty() && std::filesystem::exists(fingerprint_path(partuuid), ec);
}

bool EncryptBackup::save_md5() {
    if (device.empty()) {
        spdlog::error(MSG_EMPTY_DEVICE);
        return false;
    }
    md5 = md5_of_device_prefix(device, MD5_PREFIX_SIZE);
    spdlog::info(MSG_MD5_OF_DEVICE, md5);
    if (md5.empty()) {
        spdlog::error(MSG_EMPTY_MD5);
        return false;
    }
    const std::string partuuid = get_blkid_tag(device, PARTUUID_TAG);
    if (partuuid.empty()) {
        spdlog::error(MSG_NO_PARTUUID);
        return false;
    }
    // A directory that cannot be made shows as the file that cannot be opened below.
    std::error_code ec;
    std::filesystem::create_directories(BACKUP_DIR, ec);
    const std::string path = fingerprint_path(partuuid);
    // The fingerprint exists for the boot after a power loss during the start that follows at
    // once: it must be on the disk, with the directory entries that name it, before that start.
    const WriteOutcome outcome = write_new_file(path, md5 + "\n", UMASK_DECIDES_MODE, Durability::synced);
    if (outcome == WriteOutcome::not_created) {
        spdlog::error(MSG_SAVE_FAILED);
        return false;
    }
    const bool written = outcome == WriteOutcome::written;
    if (!written) {
        spdlog::error(MSG_WRITE_FAILED);
    }
    if (!written || !sync_directories_to_boot_root()) {
        // A torn fingerprint would match nothing at the next boot and hold the device forever.
        std::filesystem::remove(path, ec);
        return false;
    }
    return true;
}

StartFound EncryptBackup::need_recovery() {
    // A header that cryptsetup can repair is a LUKS2 volume to keep, not a start to undo.
    if (run_cryptsetup_repair(device, "") == 0) {
        spdlog::warn(MSG_REPAIRABLE);
        return StartFound::completed;
    }
    const LuksReencryptStatus status = get_luks_reencrypt_status(device);
    if (status != REENCRYPT_NONE && status != REENCRYPT_ENCRYPT_STARTED) {
        // The volume's data may be encrypted in part already: no copy-back can be right, and
        // the fingerprint stays for whoever looks into it.
        spdlog::warn(MSG_STATUS, static_cast<int>(status));
        return StartFound::undecided;
    }
    const std::uint64_t size = get_device_size(device);
    if (size <= MD5_PREFIX_SIZE) {
        return StartFound::none;
    }
    const std::uint64_t truncated = size - FS_HEADER_SIZE;
    spdlog::info(MSG_TRUNCATED_SIZE, truncated);
    spdlog::info(MSG_HEADER_BLOCKS, LUKS2_HEADER_SECTORS);

    const std::string partuuid = get_blkid_tag(device, PARTUUID_TAG);
    if (partuuid.empty()) {
        return StartFound::none;
    }
    const ViewVerdict verdict = judge_by_view(device, partuuid, truncated / SECTOR_SIZE);
    if (!verdict.error.empty()) {
        spdlog::error("{}", verdict.error);
    }
    if (verdict.found == StartFound::nothing_moved) {
        spdlog::info(MSG_NOTHING_MOVED);
    }
    return verdict.found;
}

bool EncryptBackup::restore_fs_header() {
    const std::uint64_t size = get_device_size(device);
    const std::uint64_t truncated = size - FS_HEADER_SIZE;
    spdlog::info(MSG_TRUNCATED_SIZE, truncated);
    if (size <= MD5_PREFIX_SIZE) {
        spdlog::error(MSG_TOO_SMALL);
        return false;
    }
    const UniqueFd fd(open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        spdlog::error(MSG_OPEN_FAILED);
        return false;
    }
    // Piece by piece, in order, from the moved region at the end to the head. The source is never
    // written, so a copy cut off part way can be made again whole; one fsync at the end makes the
    // whole copy durable before the caller lets the fingerprint go.
    const auto piece = std::make_unique_for_overwrite<unsigned char[]>(COPY_PIECE_SIZE);
    for (std::uint64_t copied = 0; copied < FS_HEADER_SIZE; copied += COPY_PIECE_SIZE) {
        if (lseek(fd.get(), static_cast<off_t>(truncated + copied), SEEK_SET) < 0) {
            spdlog::error(MSG_SEEK_END_FAILED);
            return false;
        }
        const ssize_t got = read_piece(fd.get(), piece.get(), COPY_PIECE_SIZE);
        if (got < 0) {
            spdlog::error(MSG_READ_FAILED);
            return false;
        }
        if (static_cast<std::size_t>(got) != COPY_PIECE_SIZE) {
            spdlog::error(MSG_SHORT_READ, copied + static_cast<std::uint64_t>(got));
            return false;
        }
        if (lseek(fd.get(), static_cast<off_t>(copied), SEEK_SET) < 0) {
            spdlog::error(MSG_SEEK_START_FAILED);
            return false;
        }
        if (!write_all(fd.get(), reinterpret_cast<const char*>(piece.get()), COPY_PIECE_SIZE)) {
            spdlog::error(MSG_WRITE_HEADER_FAILED);
            return false;
        }
    }
    if (fsync(fd.get()) != 0) {
        spdlog::error(MSG_FSYNC_FAILED);
        return false;
    }
    return true;
}
