#include "safe_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool replace_file(const std::string& path, const std::string& content, mode_t mode) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    const char* data = content.data();
    std::size_t left = content.size();
    bool ok = true;
    while (left > 0) {
        const ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return close(fd) == 0 && ok;
}
