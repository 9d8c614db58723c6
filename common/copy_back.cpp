// The roll-back's copy-back: the moved head, FS_HEADER_SIZE bytes at the device's end, over the
// device's first FS_HEADER_SIZE bytes.
#include "encrypt_backup.h"

#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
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
// pages are only touched when a roll-back runs.
alignas(PAGE_SIZE) unsigned char copy_buffer[FS_HEADER_SIZE];

// Fills the buffer's page tables in one call before the read, instead of one fault per page
// while the kernel copies into it: that made a 16 MiB copy much slower than dd's 1 MiB. A kernel
// that does not know the call leaves the pages to be faulted in as before.
void make_buffer_ready() {
    madvise(copy_buffer, sizeof(copy_buffer), MADV_POPULATE_WRITE);
}

}  // namespace

bool EncryptBackup::restore_fs_header() {
    const std::uint64_t size = get_device_size(device);
    const std::uint64_t truncated = size - FS_HEADER_SIZE;
    spdlog::info(MSG_TRUNCATED_SIZE, truncated);
    if (size <= MD5_PREFIX_SIZE) {
        spdlog::error(MSG_TOO_SMALL);
        return false;
    }
    const UniqueFd fd(open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        spdlog::error(MSG_OPEN_FAILED);
        return false;
    }
    // Source and destination never overlap (the device is larger than 32 MiB) and the source is
    // never written: a copy cut off part way can be made again whole.
    make_buffer_ready();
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
