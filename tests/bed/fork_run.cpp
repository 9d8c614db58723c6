/*
 * Runs a callable in a forked child whose standard output goes to a pipe, reads that pipe in the
 * parent until every write end is closed, then reaps the child and turns how it ended into a
 * status. The child reports the body's return value, or 124 when the body threw; a killed child
 * gives 128 plus the signal. redirect_stderr is for use inside such a body.
 */
#include "bed/fork_run.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace bed {

Forked run_forked(const std::function<int()>& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("run_forked: no pipe");
    }
    // Whatever the test itself buffered must not be written a second time by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("run_forked: no fork");
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        int rc = 125;
        try {
            rc = body();
        } catch (...) {
            // 124 tells a body that threw apart from one that returned.
            rc = 124;
        }
        // _exit skips stdio flushing, so buffers copied from the parent are not written again.
        _exit(rc);
    }
    // Without closing the parent's write end, read would never see end of file.
    close(fds[1]);
    Forked result;
    std::array<char, 4096> buffer;
    ssize_t n;
    while ((n = read(fds[0], buffer.data(), buffer.size())) != 0) {
        if (n > 0) {
            result.out.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A child killed by SIGKILL (9) gives 137.
        result.status = 128 + WTERMSIG(status);
    }
    return result;
}

bool redirect_stderr(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return false;
    }
    const bool moved = dup2(fd, STDERR_FILENO) >= 0;
    // After dup2, only standard error still refers to the file.
    close(fd);
    return moved;
}

}  // namespace bed
