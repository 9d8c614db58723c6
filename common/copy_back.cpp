// The roll-back's copy-back: the moved head, FS_HEADER_SIZE bytes at the device's end, over the
// device's first FS_HEADER_SIZE bytes.
#include "encrypt_backup.h"

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "block_device.h"
#include "owned.h"
#include "safe_file.h"

namespace {

constexpr const char* MSG_TRUNCATED_SIZE = "truncated device size: {}";
constexpr const char* MSG_TOO_SMALL = "too small device";
constexpr const char* MSG_OPEN_FAILED = "failed to open device";
constexpr const char* MSG_SEEK_END_FAILED = "failed to fseek truncated_device_size";
constexpr const char* MSG_READ_FAILED = "failed to read 16M fs header";
constexpr const char* MSG_SHORT_READ = "failed to read enough data of fs header: {}";
constexpr const char* MSG_SEEK_START_FAILED = "failed to fseek";
constexpr const char* MSG_WRITE_HEADER_FAILED = "failed to write fs header";
constexpr const char* MSG_FSYNC_FAILED = "failed to fsync after writing fs header";

constexpr std::size_t PAGE_SIZE = 4096;

// The whole moved head, read before a byte of it is written, so that a read error leaves the
// device as it was. Reserved for the life of the process (zero-initialised, off the stack); its
// pages are only touched when a roll-back runs. Direct I/O pins them for the read in one go, so
// that no page faults in one by one while the copy runs (filling them beforehand measured the
// same).
alignas(PAGE_SIZE) unsigned char copy_buffer[FS_HEADER_SIZE];

}  // namespace

bool EncryptBackup::restore_fs_header() {
    const std::uint64_t size = get_device_size(device);
    const std::uint64_t truncated = size - FS_HEADER_SIZE;
    spdlog::info(MSG_TRUNCATED_SIZE, truncated);
    if (size <= MD5_PREFIX_SIZE) {
        spdlog::error(MSG_TOO_SMALL);
        return false;
    }
    // Direct I/O: the 16 MiB go from the device to the buffer and back without a second copy in
    // the device's page cache. Through the cache, holding the whole head before writing it cost
    // twice dd's time (which copies a cache-warm 1 MiB at a time); direct, it costs no more. The
    // buffer is page-aligned and the offsets and the length are whole sectors of the device, as
    // direct I/O needs; what the cache held of the head is dropped by the kernel when the head is
    // written.
    const UniqueFd fd(open(device.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC));
    if (!fd.valid()) {
        spdlog::error(MSG_OPEN_FAILED);
        return false;
    }
    // Source and destination never overlap (the device is larger than 32 MiB) and the source is
    // never written: a copy cut off part way can be made again whole.
    if (lseek(fd.get(), static_cast<off_t>(truncated), SEEK_SET) < 0) {
        spdlog::error(MSG_SEEK_END_FAILED);
        return false;
    }
    const ssize_t got = read_all(fd.get(), copy_buffer, sizeof(copy_buffer));
    if (got < 0) {
        spdlog::error(MSG_READ_FAILED);
        return false;
    }
    if (static_cast<std::size_t>(got) != sizeof(copy_buffer)) {
        spdlog::error(MSG_SHORT_READ, got);
        return false;
    }
    if (lseek(fd.get(), 0, SEEK_SET) < 0) {
        spdlog::error(MSG_SEEK_START_FAILED);
        return false;
    }
    if (!write_all(fd.get(), reinterpret_cast<const char*>(copy_buffer), sizeof(copy_buffer))) {
        spdlog::error(MSG_WRITE_HEADER_FAILED);
        return false;
    }
    // One fsync at the end makes the whole copy durable before the caller lets the fingerprint go.
    if (fsync(fd.get()) != 0) {
        spdlog::error(MSG_FSYNC_FAILED);
        return false;
    }
    return true;
}
