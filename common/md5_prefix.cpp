#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include <openssl/md5.h>
#include <spdlog/spdlog.h>

#include "block_device.h"
#include "owned.h"

namespace {

constexpr const char* MSG_MD5_OPEN_FAILED = "failed to open ifs";
constexpr const char* MSG_MD5_INIT_FAILED = "failed to init md5";
constexpr const char* MSG_DEVICE_TOO_SMALL = "device too small";
constexpr const char* MSG_FILE_ERROR = "file error";
constexpr const char* MSG_MD5_UPDATE_FAILED = "failed to update md5";
constexpr const char* MSG_MD5_FINAL_FAILED = "failed to final md5";

// A device that ends early is noticed at the read that runs past its end, whatever the chunk size.
// The chunk is large because a request at least as large as the stream's buffer goes straight to
// read(2) in one call: on a loop device with 512-byte blocks, 1 KiB requests cost one system call
// per KiB and held the fingerprint to less than half of MD5's own speed. It stays small enough to
// be still in the processor's cache when the digest reads it.
constexpr std::size_t MD5_CHUNK = 128 * 1024;

std::string to_hex(const unsigned char* bytes, std::size_t count) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0x0f];
    }
    return text;
}

// The fingerprint format fixes MD5 through these calls; OpenSSL 3 marks them deprecated, which is
// no reason to change a format that is already on disks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool md5_init(MD5_CTX& context) {
    return MD5_Init(&context) != 0;
}
bool md5_update(MD5_CTX& context, const unsigned char* data, std::size_t count) {
    return MD5_Update(&context, data, count) != 0;
}
bool md5_final(MD5_CTX& context, unsigned char* digest) {
    return MD5_Final(digest, &context) != 0;
}
#pragma GCC diagnostic pop

}  // namespace

std::string md5_of_device_prefix(const std::string& path, std::uint64_t n) {
    UniqueFile stream(std::fopen(path.c_str(), "rbe"));
    if (!stream) {
        spdlog::error(MSG_MD5_OPEN_FAILED);
        return "";
    }
    MD5_CTX context;
    if (!md5_init(context)) {
        spdlog::error(MSG_MD5_INIT_FAILED);
        return "";
    }
    // On the heap: the chunk is large for a stack.
    std::vector<unsigned char> buffer(MD5_CHUNK);
    std::uint64_t remaining = n;
    while (remaining != 0) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, MD5_CHUNK));
        const std::size_t count = std::fread(buffer.data(), 1, wanted, stream.get());
        // A read that ends exactly at the end of the data does not set end-of-file; one that runs
        // past it does, and then the prefix is not all there.
        if (std::feof(stream.get())) {
            spdlog::error(MSG_DEVICE_TOO_SMALL);
            return "";
        }
        if (std::ferror(stream.get())) {
            spdlog::error(MSG_FILE_ERROR);
            return "";
        }
        if (!md5_update(context, buffer.data(), count)) {
            spdlog::error(MSG_MD5_UPDATE_FAILED);
            return "";
        }
        remaining -= count;
    }
    stream.reset();
    std::array<unsigned char, MD5_DIGEST_LENGTH> digest;
    if (!md5_final(context, digest.data())) {
        spdlog::error(MSG_MD5_FINAL_FAILED);
        return "";
    }
    return to_hex(digest.data(), digest.size());
}
