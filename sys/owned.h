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

// The release of a C library's handle as a deleter: Free is the library's own function (a free,
// close or finalize that takes the handle and whose result, if any, says nothing the owner could
// act on).
template <auto Free>
struct CFree {
    template <class T>
    void operator()(T* handle) const {
        Free(handle);
    }
};

// The owner of a C library's handle of type T, released with Free when the owner ends. Each
// handle type gets a one-line alias next to the code that uses it.
template <class T, auto Free>
using CHandle = std::unique_ptr<T, CFree<Free>>;

// Hands a C function that returns a handle through a T** parameter the address of a plain
// pointer, and gives what the function left there to the owner when the call's full expression
// ends: f(out_param(owner)). The owner is empty before the call.
template <class Owner>
class OutParam {
public:
    explicit OutParam(Owner& owner) : owner_(owner) {}
    ~OutParam() { owner_.reset(handle_); }
    OutParam(const OutParam&) = delete;
    OutParam& operator=(const OutParam&) = delete;

    operator typename Owner::pointer*() { return &handle_; }

private:
    Owner& owner_;
    typename Owner::pointer handle_ = nullptr;
};

template <class Owner>
OutParam<Owner> out_param(Owner& owner) {
    return OutParam<Owner>(owner);
}

// A stdio stream, closed when its owner ends. A caller that writes through one flushes and syncs
// it before it counts the write as done, so none needs fclose's verdict.
using UniqueFile = CHandle<FILE, ::fclose>;
