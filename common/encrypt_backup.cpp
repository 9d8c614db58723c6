#include "encrypt_backup.h"

#include <cstdint>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "block_device.h"
#include "filesystem_types.h"
#include "fs_superblock.h"
#include "head_view.h"
#include "luks_status.h"
#include "process.h"

namespace {

constexpr const char* PARTUUID_TAG = "PARTUUID";

constexpr const char* MSG_EMPTY_DEVICE = "empty device for md5";
constexpr const char* MSG_MD5_OF_DEVICE = "md5 of device to encrypt in front 32M: {}";
constexpr const char* MSG_EMPTY_MD5 = "empty md5";
constexpr const char* MSG_NO_PARTUUID = "no partuuid for md5 device";
constexpr const char* MSG_SAVE_FAILED = "failed to save md5 file";
constexpr const char* MSG_WRITE_FAILED = "failed to write md5 file";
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
// What a person checks before removing a file that the driver cannot use: once the fingerprint
// is gone, nothing can put a moved head back.
constexpr const char* MSG_OWN_FILE_UNUSABLE =
    "device {} has {}, which {}: left as it is; remove it only once the file system on the device mounts and holds "
    "its data";
constexpr const char* MSG_VIEW_KEPT =
    "the view {} of device {} could not be removed: nothing is started while it maps the device; check what holds "
    "it, remove it with \"dmsetup remove {}\" or reboot";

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

bool holds_family(const std::vector<Superblock>& superblocks, FsFamily family) {
    for (const Superblock& sb : superblocks) {
        if (sb.family == family) {
            return true;
        }
    }
    return false;
}

ViewVerdict judge_by_view(const std::string& device, const std::string& partuuid, std::uint64_t sectors,
                          const OwnFile& fingerprint) {
    HeadView view(device, partuuid, sectors);
    if (!view.created()) {
        // Nothing can be known without the view, so the fingerprint, if any, stays.
        return {StartFound::undecided, MSG_MAPPER_FAILED};
    }
    if (fingerprint.state != OwnFileState::usable) {
        return {StartFound::none, MSG_NO_SAVED_MD5};
    }
    const std::string& saved = fingerprint.md5;
    // "Later" needs a valid superblock on both sides. A copy-back writes only the view's own
    // bytes, so after one that was cut off the head's superblock is the view's or none: a later
    // one, or another file system, means that a system ran on the head since, and the moved copy
    // is out of date whatever a mark says. A view without a valid superblock (a tear that lost
    // its page, a clone of the device from before the start) proves nothing either way.
    const std::vector<Superblock> moved = find_superblocks(read_device_prefix(view.node(), SUPERBLOCK_AREA_SIZE));
    const std::vector<std::uint8_t> head = read_device_prefix(device, LUKS_SIGNATURE_AREA_SIZE);
    const std::vector<Superblock> live = find_superblocks(head);
    if (!moved.empty() && head_is_newer(live, moved)) {
        // The shrink and the start must not run while the view still maps the device.
        if (!view.remove()) {
            spdlog::error(MSG_VIEW_KEPT, view.node(), device, view.name());
            return {StartFound::view_kept, ""};
        }
        return {judge_live_head(device, live, head), ""};
    }
    const std::string computed = md5_of_device_prefix(view.node(), MD5_PREFIX_SIZE);
    if (computed != saved) {
        return {StartFound::unproven, fmt::format(MSG_MD5_MISMATCH, saved, computed)};
    }
    // The view reproduces the fingerprint, so whatever the device's own head shows now (a LUKS2
    // header, a torn one, or a copy-back cut off), the view holds the file system as it was; and
    // only a file system whose superblock holds is put back.
    const std::string type = get_blkid_tag(view.node(), TYPE_TAG);
    if (is_ext_type(type) && holds_family(moved, FsFamily::ext)) {
        if (!run_program(E2FSCK_PROGRAM, {"-n", view.node()})) {
            return {StartFound::undecided, MSG_EXT4_CHECK_FAILED};
        }
    } else if (type == BTRFS_TYPE && holds_family(moved, FsFamily::btrfs)) {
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
    if (!partuuid.empty()) {
        remove_own_files(partuuid);
    }
}

bool EncryptBackup::can_be_fingerprinted() const {
    if (own_partuuid().empty()) {
        spdlog::error(MSG_NO_PARTUUID);
        return false;
    }
    return true;
}

bool EncryptBackup::has_own_files() const {
    const std::string partuuid = own_partuuid();
    return !partuuid.empty() &&
           (own_file_present(fingerprint_path(partuuid)) || own_file_present(copy_back_mark_path(partuuid)));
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
    const OwnFile fingerprint = partuuid.empty() ? OwnFile{} : read_own_file(fingerprint_path(partuuid));
    if (fingerprint.state == OwnFileState::usable && save_own_file(mark, fingerprint.md5 + "\n") == Replaced::done) {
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
    // The fingerprint exists for the boot after a power loss during the start that follows at
    // once: it must be on the disk, with the directory entries that name it, before that start.
    // It takes its name only once its content is there, so no power cut leaves an empty one.
    const std::string path = fingerprint_path(partuuid);
    switch (save_own_file(path, md5 + "\n")) {
    case Replaced::done:
        return true;
    case Replaced::not_created:
        spdlog::error(MSG_SAVE_FAILED);
        return false;
    case Replaced::not_written:
        spdlog::error(MSG_WRITE_FAILED);
        return false;
    case Replaced::not_durable:
        break;
    }
    // A fingerprint that may not be on the disk names no start that may follow.
    remove_entry(path);
    return false;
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
    // A fingerprint or mark that stands there but cannot be used leaves nothing to judge by, and
    // nothing may be guessed: the device stays as it is, and the line says which file and why.
    const OwnFile fingerprint = read_own_file(fingerprint_path(partuuid));
    const OwnFile mark = read_own_file(copy_back_mark_path(partuuid));
    if (const auto unusable =
            unusable_own_file(fingerprint_path(partuuid), fingerprint, copy_back_mark_path(partuuid), mark)) {
        spdlog::error(MSG_OWN_FILE_UNUSABLE, device, unusable->path, unusable->fault);
        return StartFound::unusable;
    }
    if (fingerprint.state == OwnFileState::usable && md5_of_device_prefix(device, MD5_PREFIX_SIZE) == fingerprint.md5) {
        spdlog::info(MSG_NOTHING_MOVED);
        return StartFound::nothing_moved;
    }
    const ViewVerdict verdict = judge_by_view(device, partuuid, truncated / SECTOR_SIZE, fingerprint);
    if (!verdict.error.empty()) {
        spdlog::error("{}", verdict.error);
    }
    if (verdict.found == StartFound::stale) {
        spdlog::warn(MSG_STALE, device, fingerprint_path(partuuid));
        remove_backup();
    }
    return verdict.found;
}
