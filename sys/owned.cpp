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
