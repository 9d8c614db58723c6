#include "owned.h"

#include <unistd.h>

bool UniqueFd::close_and_check() {
    if (fd_ < 0) {
        return false;
    }
    // The descriptor is gone after close(2) whatever it answers (EINTR included), so it is
    // never closed twice.
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0;
}

bool UniqueFile::close_and_check() {
    if (file_ == nullptr) {
        return false;
    }
    FILE* file = std::exchange(file_, nullptr);
    return std::fclose(file) == 0;
}
