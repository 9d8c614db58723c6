#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "std_fds.h"

// A program started with some of its standard descriptors closed, in a child of its own: each
// closed one it names is filled with the null device, the others are left as they are, and the
// next file it opens takes a number above the standard ones it filled.

namespace {

struct Case {
    std::vector<int> closed;    // closed before the call
    std::vector<int> named;     // the descriptors the call is given
    std::string expected;       // what 0, 1 and 2 then are, and the number of the next open
};

// "0:null 1:open 2:closed next:1": null is the null device put there by the call; the next open
// takes a standard number, or one "above" them.
std::string describe_standard_fds() {
    std::string text;
    for (int fd = 0; fd <= 2; ++fd) {
        char target[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const bool null_device = readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
                                 std::string(target) == NULL_DEVICE;
        text += std::to_string(fd) + ":" + (!descriptor_open(fd) ? "closed" : null_device ? "null" : "open") + " ";
    }
    const int next = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    return text + "next:" + (next > 2 ? "above" : std::to_string(next));
}

// Runs the case in a child whose standard descriptors are not the null device to begin with (a
// pipe each), and returns its description.
std::string run_case(const Case& c) {
    int report[2];
    int held[2];
    if (pipe(report) != 0 || pipe(held) != 0) {
        return "no pipe";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        for (int fd = 0; fd <= 2; ++fd) {
            dup2(fd == 0 ? held[0] : held[1], fd);
        }
        for (const int fd : c.closed) {
            close(fd);
        }
        if (c.named.size() == 3) {
            fill_closed_standard_fds();
        } else {
            for (const int fd : c.named) {
                fill_closed_standard_fds({fd});
            }
        }
        const std::string text = describe_standard_fds();
        const ssize_t written = write(report[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(report[1]);
    close(held[0]);
    close(held[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed: " + text;
}

}  // namespace

TEST(StandardFds, ClosedOnesNamedAreFilledWithTheNullDevice) {
    const Case cases[] = {
        {{}, {0, 1, 2}, "0:open 1:open 2:open next:above"},
        {{0}, {0, 1, 2}, "0:null 1:open 2:open next:above"},
        {{2}, {0, 1, 2}, "0:open 1:open 2:null next:above"},
        {{0, 2}, {0, 1, 2}, "0:null 1:open 2:null next:above"},
        {{0, 1, 2}, {0, 1, 2}, "0:null 1:null 2:null next:above"},
        // Filling 2 while 0 is closed: the null device is moved onto 2, and 0 stays free.
        {{0, 2}, {2}, "0:closed 1:open 2:null next:0"},
        // The agent's call: standard output is not named, so a closed one stays closed.
        {{1, 2}, {0, 2}, "0:open 1:closed 2:null next:1"},
    };
    for (const Case& c : cases) {
        std::string closed;
        for (const int fd : c.closed) {
            closed += std::to_string(fd) + " ";
        }
        EXPECT_EQ(run_case(c), c.expected) << "closed: " << closed;
    }
}
