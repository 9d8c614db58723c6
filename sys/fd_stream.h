#pragma once
#include <cstddef>
#include <istream>
#include <streambuf>
#include <string>

#include "owned.h"

// Hands every write straight to a file descriptor, so each block written reaches the file at
// once. A short or failed write fails the stream.
class FdWriteBuf : public std::streambuf {
public:
    explicit FdWriteBuf(int fd) : fd_(fd) {}

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;

private:
    int fd_;
};

// Reads a file descriptor in blocks. A failed read fails the stream that reads through it with
// badbit, as a failed read of a std::ifstream does.
class FdReadBuf : public std::streambuf {
public:
    explicit FdReadBuf(int fd) : fd_(fd) {}

protected:
    int_type underflow() override;

private:
    static constexpr std::size_t READ_BLOCK_SIZE = 8192;
    int fd_;
    char block_[READ_BLOCK_SIZE];
};

// A file open for reading, used as a std::ifstream is, but opened with O_CLOEXEC: the programs
// start children, and none of them may inherit a descriptor that happens to be open. The stream
// has failed when the file cannot be opened.
class InputFile : public std::istream {
public:
    explicit InputFile(const std::string& path);
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

private:
    UniqueFd fd_;
    FdReadBuf buffer_;
};
