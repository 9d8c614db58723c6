#pragma once
// The device's own files in the backup directory on the boot partition: the fingerprint
// "<PARTUUID>.md5", saved before an encryption start, and the copy-back mark
// "<PARTUUID>.copy-back", written before a roll-back's copy. Each holds one line of 32 lower-case
// hexadecimal digits. They are read without following a link, without blocking and only as
// regular files; saved only into a directory of the boot partition itself (no link below the
// mount point, no other file system mounted on the way), durably; and every failure to remove
// them is said.

#include <optional>
#include <string>

#include "durable_file.h"
#include "safe_file.h"

extern const std::string BACKUP_DIR;

// The hexadecimal digits of an MD5, the whole first line of a fingerprint or mark.
inline constexpr std::size_t MD5_TEXT_LENGTH = 32;

std::string fingerprint_path(const std::string& partuuid);
std::string copy_back_mark_path(const std::string& partuuid);

enum class OwnFileState { absent, usable, unusable };

// What stands at the name of one of the device's own files.
struct OwnFile {
    OwnFileState state = OwnFileState::absent;
    std::string md5;    // usable: the 32 digits it holds
    std::string fault;  // unusable: what is wrong with it, completing "which ..." in a log line
};

// A bounded first-line read of such a file (read_first_line_bounded with MD5_TEXT_LENGTH), judged.
OwnFile judge_md5_line(const FirstLine& read);

// The one file that keeps the device's fingerprint and mark from being used, and why; nothing
// when both can be used or are absent. A mark needs its fingerprint beside it, holding the same
// md5.
struct UnusableFile {
    std::string path;
    std::string fault;
};
std::optional<UnusableFile> unusable_own_file(const std::string& fingerprint_file, const OwnFile& fingerprint,
                                              const std::string& mark_file, const OwnFile& mark);

// True when anything stands at the path (a link itself, not what it names).
bool own_file_present(const std::string& path);

// The file at path, read as its directory allows: nothing of this device's own can stand in a
// backup directory that is not the boot partition's own, and a file found there is unusable.
OwnFile read_own_file(const std::string& path);

// Saves content as the file at path in the backup directory, which is made where it is missing:
// durably, with every directory entry up to the boot partition's root. Logs only what the caller
// cannot say: a backup directory that is not the boot partition's own, or a directory that
// could not be synced.
Replaced save_own_file(const std::string& path, const std::string& content);

// Removes the device's fingerprint and mark (and what a cut-off save left beside them), durably,
// then the backup directory once nothing else is left in it. Each failure is logged with its path.
// True when nothing of the device's own is left.
bool remove_own_files(const std::string& partuuid);
