#include "bed/luks_fixture.h"

#include <cstdint>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include "bed/bed.h"

namespace bed {

namespace {

// Key derivation in milliseconds instead of seconds; the keyslot holds the empty passphrase (the
// newline on standard input).
const std::string FAST_KDF = " --pbkdf pbkdf2 --pbkdf-force-iterations 1000";

// LUKS2 binary header (one per copy, the primary at byte 0, the secondary at the header size):
// the 6-byte magic at offset 0, the header size as a big-endian 64-bit number at offset 8, the
// checksum at offset 448.
constexpr off_t MAGIC_OFFSET = 0;
constexpr std::size_t MAGIC_LENGTH = 6;
constexpr off_t HEADER_SIZE_OFFSET = 8;
constexpr off_t CHECKSUM_OFFSET = 448;
constexpr std::size_t CHECKSUM_DAMAGE_LENGTH = 8;

class Fd {
public:
    explicit Fd(const std::string& path) : fd_(open(path.c_str(), O_RDWR)) {
        if (fd_ < 0) {
            throw std::runtime_error("cannot open " + path);
        }
    }
    ~Fd() { close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void read_at(const Fd& fd, unsigned char* bytes, std::size_t n, off_t offset) {
    if (pread(fd.get(), bytes, n, offset) != static_cast<ssize_t>(n)) {
        throw std::runtime_error("cannot read the LUKS2 header");
    }
}

void write_at(const Fd& fd, const unsigned char* bytes, std::size_t n, off_t offset) {
    if (pwrite(fd.get(), bytes, n, offset) != static_cast<ssize_t>(n)) {
        throw std::runtime_error("cannot write the LUKS2 header");
    }
}

off_t header_size(const Fd& fd) {
    unsigned char bytes[8];
    read_at(fd, bytes, sizeof(bytes), HEADER_SIZE_OFFSET);
    std::uint64_t size = 0;
    for (unsigned char b : bytes) {
        size = (size << 8) | b;
    }
    if (size < 4096 || size > (64u << 20)) {
        throw std::runtime_error("no LUKS2 header size at byte 8");
    }
    return static_cast<off_t>(size);
}

// Applies change to both header copies and writes the result through to the device, where
// cryptsetup (which may read past the page cache) sees it.
template <typename Change>
void damage_both_headers(const std::string& dev, Change change) {
    Fd fd(dev);
    const off_t secondary = header_size(fd);
    for (const off_t header : {off_t{0}, secondary}) {
        change(fd, header);
    }
    if (fsync(fd.get()) != 0) {
        throw std::runtime_error("cannot sync " + dev);
    }
}

}  // namespace

void luks_init_only(const std::string& dev) {
    // cryptsetup writes a temporary file into its working directory, so it runs in /tmp.
    must("cd /tmp && echo | cryptsetup reencrypt --encrypt --reduce-device-size 32M --init-only --batch-mode" +
         FAST_KDF + " " + quote(dev) + " >/dev/null");
}

void damage_luks_magics(const std::string& dev) {
    damage_both_headers(dev, [](const Fd& fd, off_t header) {
        const unsigned char zeros[MAGIC_LENGTH] = {};
        write_at(fd, zeros, MAGIC_LENGTH, header + MAGIC_OFFSET);
    });
}

void damage_luks_checksums(const std::string& dev) {
    damage_both_headers(dev, [](const Fd& fd, off_t header) {
        unsigned char bytes[CHECKSUM_DAMAGE_LENGTH];
        read_at(fd, bytes, sizeof(bytes), header + CHECKSUM_OFFSET);
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(~b);
        }
        write_at(fd, bytes, sizeof(bytes), header + CHECKSUM_OFFSET);
    });
}

}  // namespace bed
