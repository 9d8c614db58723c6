/*
 * Stream buffers over a raw file descriptor. The write buffer passes each character or block
 * straight to write_all, and signals a failed write by returning eof or 0. The read buffer refills
 * an 8192-byte block when it runs dry. InputFile opens its path with O_CLOEXEC, reads through its
 * own read buffer, and sets failbit when the open fails.
 */
#include "fd_stream.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "safe_file.h"

FdWriteBuf::int_type FdWriteBuf::overflow(int_type ch) {
    // A flush request (eof) writes nothing and must not count as a failure, so it answers with a
    // value other than eof.
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
        return traits_type::not_eof(ch);
    }
    const char c = traits_type::to_char_type(ch);
    return write_all(fd_, &c, 1) ? ch : traits_type::eof();
}

std::streamsize FdWriteBuf::xsputn(const char* data, std::streamsize size) {
    // Returning 0 instead of size reports a failed write to the stream.
    return write_all(fd_, data, static_cast<std::size_t>(size)) ? size : 0;
}

FdReadBuf::int_type FdReadBuf::underflow() {
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    ssize_t n = 0;
    // A read interrupted by a signal is repeated, so only a real error reaches the throw.
    do {
        n = read(fd_, block_, sizeof(block_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // The stream catches it and sets badbit: a read error is not the end of the file.
        throw std::system_error(errno, std::generic_category(), "read");
    }
    if (n == 0) {
        return traits_type::eof();
    }
    setg(block_, block_, block_ + n);
    return traits_type::to_int_type(*gptr());
}

InputFile::InputFile(const std::string& path)
    : std::istream(nullptr), fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)), buffer_(fd_.get()) {
    // The base istream is built before buffer_ exists, so the buffer can only be attached here.
    rdbuf(&buffer_);
    if (!fd_.valid()) {
        setstate(std::ios::failbit);
    }
}
