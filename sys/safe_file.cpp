#include "safe_file.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "no_sigpipe.h"

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

ssize_t read_all(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, bytes + done, size - done);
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

bool write_all_no_sigpipe(int fd, const char* data, std::size_t size) {
    const SigpipeHeld held;
    return write_all(fd, data, size);
}

bool remove_entry(const std::string& path) {
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

UniqueFd create_new_file(const std::string& path, mode_t mode) {
    if (!remove_entry(path)) {
        return UniqueFd();
    }
    return UniqueFd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

WriteOutcome write_new_file(const std::string& path, const std::string& content, mode_t mode,
                            Durability durability) {
    UniqueFd fd = create_new_file(path, mode);
    if (!fd.valid()) {
        return WriteOutcome::not_created;
    }
    bool ok = write_all(fd.get(), content.data(), content.size());
    if (ok && durability == Durability::synced) {
        ok = fsync(fd.get()) == 0;
    }
    // A write error can first show at close.
    ok = fd.close_and_check() && ok;
    return ok ? WriteOutcome::written : WriteOutcome::not_written;
}

bool replace_file(const std::string& path, const std::string& content, mode_t mode) {
    return write_new_file(path, content, mode) == WriteOutcome::written;
}

namespace {

// How much one read of read_to_end asks for.
constexpr std::size_t READ_TO_END_BLOCK = 4096;

// The first `limit` bytes of a regular file at path (fewer where it ends), opened without blocking
// and, where links are refused, not through one. absent or unusable as read_first_line_bounded
// says; text is then empty.
FirstLine read_regular_prefix(const std::string& path, std::size_t limit, LinkPolicy links) {
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == LinkPolicy::refuse ? O_NOFOLLOW : 0);
    const UniqueFd fd(open(path.c_str(), flags));
    if (!fd.valid()) {
        const bool absent = errno == ENOENT || errno == ENOTDIR;
        return {absent ? FirstLineStatus::absent : FirstLineStatus::unusable, ""};
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return {FirstLineStatus::unusable, ""};
    }
    std::string bytes(limit, '\0');
    const ssize_t got = read_all(fd.get(), bytes.data(), bytes.size());
    if (got < 0) {
        return {FirstLineStatus::unusable, ""};
    }
    bytes.resize(static_cast<std::size_t>(got));
    return {FirstLineStatus::read, bytes};
}

}  // namespace

std::optional<std::string> read_small_file(const std::string& path, std::size_t max_size, LinkPolicy links) {
    // One byte more than the largest file: its absence proves that the whole file was read.
    FirstLine read = read_regular_prefix(path, max_size + 1, links);
    if (read.status != FirstLineStatus::read || read.text.size() > max_size) {
        return std::nullopt;
    }
    return std::move(read.text);
}

FirstLine read_first_line_bounded(const std::string& path, std::size_t max_line, LinkPolicy links) {
    // One byte more than the longest line: it is the newline that ends it, or the proof that the
    // line is too long.
    FirstLine read = read_regular_prefix(path, max_line + 1, links);
    if (read.status != FirstLineStatus::read) {
        return read;
    }
    std::string& bytes = read.text;
    const std::size_t end = bytes.find('\n');
    if (end == std::string::npos && bytes.size() > max_line) {
        return {FirstLineStatus::unusable, ""};
    }
    bytes.resize(std::min(end, bytes.size()));
    return {FirstLineStatus::read, bytes};
}

std::optional<std::string> read_to_end(int fd) {
    std::string content;
    for (;;) {
        const std::size_t at = content.size();
        content.resize(at + READ_TO_END_BLOCK);
        const ssize_t got = read_all(fd, content.data() + at, READ_TO_END_BLOCK);
        if (got < 0) {
            return std::nullopt;
        }
        content.resize(at + static_cast<std::size_t>(got));
        // read_all stops short only at the end of the file.
        if (static_cast<std::size_t>(got) < READ_TO_END_BLOCK) {
            return content;
        }
    }
}
