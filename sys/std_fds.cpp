#include "std_fds.h"

#include <cerrno>
#include <fcntl.h>

#include "owned.h"

bool descriptor_open(int fd) {
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

void fill_closed_standard_fds(std::initializer_list<int> fds) {
    for (const int fd : fds) {
        if (descriptor_open(fd)) {
            continue;
        }
        // Not close-on-exec: this is the stream every child inherits, and it stays open for the
        // process's life. open() takes the lowest free number, which is fd when every lower one is
        // open; otherwise the descriptor is moved there.
        const int opened = open(NULL_DEVICE, O_RDWR | O_NOCTTY);
        if (opened < 0 || opened == fd) {
            continue;
        }
        const UniqueFd spare(opened);
        dup2(spare.get(), fd);
    }
}
