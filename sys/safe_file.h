#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

#include "owned.h"

// The mode asked for a file that gets what any file of this process gets: the umask decides.
inline constexpr mode_t UMASK_DECIDES_MODE = 0666;

// Removes whatever stands at path (a file, or a link itself, never what it names). True when
// nothing stands there afterwards, also when nothing stood there before.
bool remove_entry(const std::string& path);

// Writes all size bytes to fd: a short write is continued and one interrupted by a signal is
// repeated. False at the first write that fails or writes nothing.
bool write_all(int fd, const char* data, std::size_t size);

// Reads size bytes from fd's position, fewer only where the file or device ends: a short read is
// continued and one interrupted by a signal is repeated. The count read, or -1 on a read error.
ssize_t read_all(int fd, void* data, std::size_t size);

// Everything from fd's position to the end of the file; nothing when a read fails on the way, so
// that content cut short never passes for the whole.
std::optional<std::string> read_to_end(int fd);

// write_all to a descriptor whose reader may be gone, such as a pipe: a closed pipe fails the
// write (EPIPE) instead of ending the process by SIGPIPE before it can report the failure. The
// signal is blocked in the calling thread for the write, and one that the write raised is taken
// before the mask is restored.
bool write_all_no_sigpipe(int fd, const char* data, std::size_t size);

// Creates path as a new file with the given mode, open for writing. Whatever stands at the path
// (a file, a link planted in a world-writable directory) is removed first and the file is
// created with O_CREAT|O_EXCL|O_NOFOLLOW, so the write never goes through an existing link or
// into a file that someone else created. No descriptor when the file could not be created.
UniqueFd create_new_file(const std::string& path, mode_t mode);

// Whether a reader goes through a link at the path of a file it reads. In a directory that others
// can write to (/tmp) or on a partition that another system mounts (/boot), a link is refused.
enum class LinkPolicy { follow, refuse };

// What a bounded read of a small file's first line found.
enum class FirstLineStatus {
    read,      // text holds the first line, without its newline ("" for an empty file)
    absent,    // nothing stands at the path
    unusable,  // something stands there that is not to be read: see read_first_line_bounded
};

struct FirstLine {
    FirstLineStatus status = FirstLineStatus::absent;
    std::string text;
};

// The first line of a small file that this system does not own outright. The file is opened
// without blocking (a FIFO or a device planted at the path never holds the caller), used only
// when it is a regular file, never through a link when links are refused, and read no further
// than max_line bytes and the newline after them (a link to /dev/zero, or a huge file, costs
// nothing). Unusable: not a regular file, a refused link, an open or read error, or a first line
// longer than max_line. A last line without a newline counts as a line.
FirstLine read_first_line_bounded(const std::string& path, std::size_t max_line, LinkPolicy links);

// The whole content of a small file that this system does not own outright, opened and checked as
// read_first_line_bounded does; nothing when it is absent, unusable or larger than max_size.
std::optional<std::string> read_small_file(const std::string& path, std::size_t max_size, LinkPolicy links);

// Whether the file's content must be on the disk (fsync) before the write counts as done.
enum class Durability { buffered, synced };

enum class WriteOutcome { written, not_created, not_written };

// Writes content to path as a new file (see create_new_file), whole, synced when asked, and
// closed: not_created when the file could not be made, not_written when it was made but the
// content did not reach it whole. A file not written stays as it is for the caller to judge.
WriteOutcome write_new_file(const std::string& path, const std::string& content, mode_t mode,
                            Durability durability = Durability::buffered);

// write_new_file without fsync: true when the file was created and written whole.
bool replace_file(const std::string& path, const std::string& content, mode_t mode);
