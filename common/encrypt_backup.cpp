#include "encrypt_backup.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include <spdlog/spdlog.h>

#include "block_device.h"
#include "boot_dir.h"
#include "fd_stream.h"
#include "filesystem_types.h"
#include "fs_superblock.h"
#include "head_view.h"
#include "luks_status.h"
#include "owned.h"
#include "process.h"
#include "safe_file.h"

const std::string BACKUP_DIR = BRIX_BOOT_DIR + "encrypt-backup/";

namespace {

constexpr const char* MD5_SUFFIX = ".md5";
constexpr const char* COPY_BACK_SUFFIX = ".copy-back";
constexpr const char* PARTUUID_TAG = "PARTUUID";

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
constexpr const char* MSG_STALE =
    "device {} holds a file system written after its md5 was saved: the saved md5 is stale, {} removed";
constexpr const char* MSG_MARK_FAILED = "failed to mark the copy-back of {} in {}: no copy-back on this boot";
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

// The fingerprint (or the mark) saved at path, or "" when it cannot be read.
std::string read_saved_md5(const std::string& path) {
    return read_first_line(path).value_or("");
}

std::string fingerprint_path(const std::string& partuuid) {
    return BACKUP_DIR + partuuid + MD5_SUFFIX;
}

// Beside the fingerprint while its copy-back runs; it holds that fingerprint.
std::string copy_back_mark_path(const std::string& partuuid) {
    return BACKUP_DIR + partuuid + COPY_BACK_SUFFIX;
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

// What the view showed, and the error line that says why nothing is to be rolled back ("" for
// none). The view is gone when this returns, so the line is logged after its removal.
struct ViewVerdict {
    StartFound found;
    std::string error;
};

// The device's own file system, which has moved on from the copy that the fingerprint describes:
// the fingerprint is stale when that file system passes its read-only check and no LUKS header
// stands in the head, which would say that a start is still under way.
StartFound judge_live_head(const std::string& device, const std::vector<Superblock>& superblocks,
                           const std::vector<std::uint8_t>& head) {
    if (holds_luks_signature(head)) {
        return StartFound::live_unchecked;
    }
    for (const Superblock& sb : superblocks) {
        const bool clean = sb.family == FsFamily::ext
                               ? run_program(E2FSCK_PROGRAM, {"-fn", device})
                               : run_program(BTRFS_PROGRAM, {"check", "--readonly", device});
        if (!clean) {
            return StartFound::live_unchecked;
        }
    }
    return StartFound::stale;
}

ViewVerdict judge_by_view(const std::string& device, const std::string& partuuid, std::uint64_t sectors) {
    HeadView view(device, partuuid, sectors);
    if (!view.created()) {
        // Nothing can be known without the view, so the fingerprint, if any, stays.
        return {StartFound::undecided, MSG_MAPPER_FAILED};
    }
    const std::string saved = read_saved_md5(fingerprint_path(partuuid));
    if (saved.empty()) {
        return {StartFound::none, MSG_NO_SAVED_MD5};
    }
    if (md5_of_device_prefix(device, MD5_PREFIX_SIZE) == saved) {
        return {StartFound::nothing_moved, ""};
    }
    const std::string computed = md5_of_device_prefix(view.node(), MD5_PREFIX_SIZE);
    // A copy-back that began writes only the view's own bytes over the head: what the head shows
    // after it was cut off says nothing, and the copy is finished.
    const bool copy_back_begun = computed == saved && read_saved_md5(copy_back_mark_path(partuuid)) == saved;
    if (!copy_back_begun) {
        // A file system that has written its head since the fingerprint was taken is the live one,
        // whether or not the view still matches: the moved copy is out of date. A torn header
        // write leaves the superblock as the view shows it, or no valid superblock at all.
        const std::vector<std::uint8_t> head = read_device_prefix(device, LUKS_SIGNATURE_AREA_SIZE);
        const std::vector<Superblock> live = find_superblocks(head);
        if (head_is_newer(live, find_superblocks(read_device_prefix(view.node(), SUPERBLOCK_AREA_SIZE)))) {
            view.remove();
            return {judge_live_head(device, live, head), ""};
        }
    }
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

std::string EncryptBackup::own_partuuid() const {
    // The partition table names the partition: what the device holds cannot change it, so one
    // probe of the device serves the whole run.
    if (partuuid_.empty()) {
        partuuid_ = get_blkid_tag(device, PARTUUID_TAG);
    }
    return partuuid_;
}

void EncryptBackup::remove_backup() {
    const std::string partuuid = own_partuuid();
    if (partuuid.empty()) {
        return;
    }
    // Other devices' fingerprints stay: each is the one way back for its own device.
    remove_entry(copy_back_mark_path(partuuid));
    remove_entry(fingerprint_path(partuuid));
    // A fingerprint that came back after a power loss would hold the device, or with its mark
    // send a copy-back over the file system that is used from now on.
    sync_directory(BACKUP_DIR);
    std::error_code ec;
    std::filesystem::remove(BACKUP_DIR, ec);  // only once it is empty
}

bool EncryptBackup::can_be_fingerprinted() const {
    if (own_partuuid().empty()) {
        spdlog::error(MSG_NO_PARTUUID);
        return false;
    }
    return true;
}

bool EncryptBackup::has_fingerprint() const {
    const std::string path = fingerprint_file();
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
}

std::string EncryptBackup::fingerprint_file() const {
    const std::string partuuid = own_partuuid();
    return partuuid.empty() ? "" : fingerprint_path(partuuid);
}

bool EncryptBackup::remove_if_unmoved() {
    if (md5.empty() || md5_of_device_prefix(device, MD5_PREFIX_SIZE) != md5) {
        return false;
    }
    spdlog::info(MSG_NOTHING_MOVED);
    remove_backup();
    return true;
}

bool EncryptBackup::mark_copy_back() {
    const std::string partuuid = own_partuuid();
    const std::string mark = copy_back_mark_path(partuuid);
    const std::string saved = partuuid.empty() ? "" : read_saved_md5(fingerprint_path(partuuid));
    if (!saved.empty() &&
        write_new_file(mark, saved + "\n", UMASK_DECIDES_MODE, Durability::synced) == WriteOutcome::written &&
        sync_directory(BACKUP_DIR)) {
        return true;
    }
    // A mark that may not be on the disk must not outlive this boot either.
    remove_entry(mark);
    spdlog::error(MSG_MARK_FAILED, device, mark);
    return false;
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
    const std::string partuuid = own_partuuid();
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

    const std::string partuuid = own_partuuid();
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
    if (verdict.found == StartFound::stale) {
        spdlog::warn(MSG_STALE, device, fingerprint_path(partuuid));
        remove_backup();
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
        const ssize_t got = read_all(fd.get(), piece.get(), COPY_PIECE_SIZE);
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
