#pragma once
#include <cstddef>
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
