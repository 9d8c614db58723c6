#include "backup_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <spdlog/spdlog.h>

#include "boot_dir.h"

const std::string BACKUP_DIR = BRIX_BOOT_DIR + "encrypt-backup/";

namespace {

constexpr const char* MD5_SUFFIX = ".md5";
constexpr const char* COPY_BACK_SUFFIX = ".copy-back";

// What is wrong with a file of the device's own: each completes "... has FILE, which ...".
constexpr const char* FAULT_NOT_REGULAR = "is not a regular file";
constexpr const char* FAULT_UNREADABLE = "cannot be read as one line of 32 hexadecimal digits";
constexpr const char* FAULT_EMPTY = "is empty";
constexpr const char* FAULT_NOT_MD5 = "does not hold one line of 32 hexadecimal digits";
constexpr const char* FAULT_MARK_ALONE = "is a copy-back mark without the md5 file {} beside it";
constexpr const char* FAULT_MARK_DIFFERS = "holds another md5 than the md5 file {} beside it";
constexpr const char* FAULT_FOREIGN_DIR = "lies in {}, which is not a directory of the boot partition itself";

constexpr const char* MSG_FOREIGN_DIR =
    "{} is not a directory of the boot partition itself (a link, or another file system mounted there): nothing "
    "is saved there; make it a plain directory on the boot partition";
constexpr const char* MSG_SYNC_FAILED = "failed to sync directory {} of md5 file";
constexpr const char* MSG_REMOVE_FAILED = "failed to remove {}: {}";
constexpr const char* MSG_REMOVE_SYNC_FAILED = "failed to sync directory {} after removing the files of {}";

// Where the backup directory stands below the boot partition's mount point.
enum class BackupDir {
    real,     // a directory of the boot partition itself, every step on the way too
    absent,   // not there (and not to be made)
    blocked,  // something that is no directory stands on the way, or a directory could not be made
    foreign,  // a link, or a directory of another file system, on the way
};

struct BackupDirCheck {
    BackupDir state = BackupDir::absent;
    std::string where;  // foreign: the step that is not the boot partition's own
};

// Walks from the mount point to the backup directory without following a link, and makes each
// directory that is missing when asked to. A step on another device than the mount point is
// another file system mounted there: what it holds would not be on the boot partition.
BackupDirCheck check_backup_dir(bool create) {
    struct stat root {};
    if (lstat(BOOT_MOUNT_POINT, &root) != 0 || !S_ISDIR(root.st_mode)) {
        return {BackupDir::blocked, ""};
    }
    const std::filesystem::path below = std::filesystem::path(BACKUP_DIR).lexically_relative(BOOT_MOUNT_POINT);
    std::filesystem::path step = BOOT_MOUNT_POINT;
    for (const std::filesystem::path& name : below) {
        if (name.empty()) {
            continue;  // the trailing separator
        }
        step /= name;
        struct stat st {};
        if (lstat(step.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                return {BackupDir::blocked, ""};
            }
            if (!create) {
                return {BackupDir::absent, ""};
            }
            if (mkdir(step.c_str(), 0777) != 0 || lstat(step.c_str(), &st) != 0) {
                return {BackupDir::blocked, ""};
            }
        }
        if (S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) && st.st_dev != root.st_dev)) {
            return {BackupDir::foreign, step.string() + "/"};
        }
        if (!S_ISDIR(st.st_mode)) {
            return {BackupDir::blocked, ""};
        }
    }
    return {BackupDir::real, ""};
}

bool is_md5_text(const std::string& text) {
    return text.size() == MD5_TEXT_LENGTH && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Every directory from the backup directory's parent up to the boot partition's root holds an
// entry on the way to the saved file (the root holds "brix-crypt", new on the first start): a
// power loss must find all of them. The backup directory itself was synced with the file.
bool sync_parents_to_boot_root() {
    const std::filesystem::path top = std::filesystem::path(BOOT_MOUNT_POINT).parent_path();
    for (std::filesystem::path dir = std::filesystem::path(BACKUP_DIR).parent_path().parent_path();;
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

}  // namespace

std::string fingerprint_path(const std::string& partuuid) {
    return BACKUP_DIR + partuuid + MD5_SUFFIX;
}

std::string copy_back_mark_path(const std::string& partuuid) {
    return BACKUP_DIR + partuuid + COPY_BACK_SUFFIX;
}

OwnFile judge_md5_line(const FirstLine& read) {
    switch (read.status) {
    case FirstLineStatus::absent:
        return {};
    case FirstLineStatus::unusable:
        return {OwnFileState::unusable, "", FAULT_UNREADABLE};
    case FirstLineStatus::read:
        break;
    }
    if (read.text.empty()) {
        return {OwnFileState::unusable, "", FAULT_EMPTY};
    }
    if (!is_md5_text(read.text)) {
        return {OwnFileState::unusable, "", FAULT_NOT_MD5};
    }
    return {OwnFileState::usable, read.text, ""};
}

std::optional<UnusableFile> unusable_own_file(const std::string& fingerprint_file, const OwnFile& fingerprint,
                                              const std::string& mark_file, const OwnFile& mark) {
    if (fingerprint.state == OwnFileState::unusable) {
        return UnusableFile{fingerprint_file, fingerprint.fault};
    }
    if (mark.state == OwnFileState::unusable) {
        return UnusableFile{mark_file, mark.fault};
    }
    if (mark.state == OwnFileState::usable) {
        if (fingerprint.state != OwnFileState::usable) {
            return UnusableFile{mark_file, fmt::format(FAULT_MARK_ALONE, fingerprint_file)};
        }
        if (mark.md5 != fingerprint.md5) {
            return UnusableFile{mark_file, fmt::format(FAULT_MARK_DIFFERS, fingerprint_file)};
        }
    }
    return std::nullopt;
}

bool own_file_present(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

OwnFile read_own_file(const std::string& path) {
    const BackupDirCheck dir = check_backup_dir(false);
    if (dir.state == BackupDir::foreign) {
        return own_file_present(path) ? OwnFile{OwnFileState::unusable, "", fmt::format(FAULT_FOREIGN_DIR, dir.where)}
                                      : OwnFile{};
    }
    if (dir.state != BackupDir::real) {
        return {};  // no directory: nothing can stand in it
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? OwnFile{} : OwnFile{OwnFileState::unusable, "", FAULT_UNREADABLE};
    }
    // A FIFO would hold the boot, a device or a link could lead anywhere: only a file of its own.
    if (!S_ISREG(st.st_mode)) {
        return {OwnFileState::unusable, "", FAULT_NOT_REGULAR};
    }
    return judge_md5_line(read_first_line_bounded(path, MD5_TEXT_LENGTH, LinkPolicy::refuse));
}

Replaced save_own_file(const std::string& path, const std::string& content) {
    const BackupDirCheck dir = check_backup_dir(true);
    if (dir.state == BackupDir::foreign) {
        spdlog::error(MSG_FOREIGN_DIR, dir.where);
    }
    if (dir.state != BackupDir::real) {
        return Replaced::not_created;
    }
    const Replaced saved = replace_file_durably(path, content);
    if (saved == Replaced::not_durable) {
        spdlog::error(MSG_SYNC_FAILED, BACKUP_DIR);
    }
    if (saved != Replaced::done) {
        return saved;
    }
    return sync_parents_to_boot_root() ? Replaced::done : Replaced::not_durable;
}

bool remove_own_files(const std::string& partuuid) {
    // The mark goes before the fingerprint: a removal cut off leaves a fingerprint without its
    // mark, which the next boot can use, never a mark without its fingerprint.
    const std::vector<std::string> own = {
        copy_back_mark_path(partuuid), replacement_path(copy_back_mark_path(partuuid)),
        fingerprint_path(partuuid), replacement_path(fingerprint_path(partuuid))};
    const BackupDirCheck dir = check_backup_dir(false);
    if (dir.state != BackupDir::real) {
        bool none_left = true;
        for (const std::string& path : own) {
            if (dir.state == BackupDir::foreign && own_file_present(path)) {
                spdlog::error(MSG_REMOVE_FAILED, path, fmt::format(FAULT_FOREIGN_DIR, dir.where));
                none_left = false;
            }
        }
        return none_left;
    }
    bool removed = true;
    for (const std::string& path : own) {
        // Only what stands there: a read-only file system refuses even the removal of a name that
        // does not exist.
        if (own_file_present(path) && !remove_entry(path)) {
            spdlog::error(MSG_REMOVE_FAILED, path, std::strerror(errno));
            removed = false;
        }
    }
    // A fingerprint that came back after a power loss would hold the device, or stand for a start
    // that the file system used from now on has long left behind.
    if (!sync_directory(BACKUP_DIR)) {
        spdlog::error(MSG_REMOVE_SYNC_FAILED, BACKUP_DIR, partuuid);
        removed = false;
    }
    // Only once it is empty: each other device's fingerprint is the one way back for its device.
    if (removed && rmdir(BACKUP_DIR.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
        spdlog::error(MSG_REMOVE_FAILED, BACKUP_DIR, std::strerror(errno));
    }
    return removed;
}
