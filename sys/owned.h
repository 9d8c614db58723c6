#pragma once
#include <cstdio>
#include <memory>
#include <utility>

// Owners of the plain system resources: each releases what it holds when it ends, so that no
// early return has to remember a release.

// A file descriptor. Its close can be asked for at the point where the result counts (a write
// is only known to have reached the file when close says so); otherwise the owner closes it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { close_and_check(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            close_and_check();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Closes the descriptor now; true when there was one and close(2) succeeded.
    bool close_and_check();

private:
    int fd_ = -1;
};

// A stdio stream, closed when its owner ends. A caller that writes through one flushes and syncs
// it before it counts the write as done, so none needs fclose's verdict.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;
