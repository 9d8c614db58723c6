/*
 * Reads what an ext2/3/4 or btrfs file system records about itself from the raw bytes at a
 * device's start, and compares two such readings. find_superblocks cuts the ext and btrfs windows
 * out of a buffer and hands each to its parser, which accepts it only after its magic and checksum
 * checks and then fills a Superblock. head_is_newer pairs each superblock of one reading with the
 * same family's in another and asks is_newer whether that file system has moved on. The only state
 * kept between calls is the crc32c lookup table, built once on first use.
 */
#include "fs_superblock.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>

#include <blake2.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include "owned.h"
#include "safe_file.h"

namespace {

// ext2/3/4: offsets inside the superblock.
constexpr std::size_t EXT_BLOCKS_COUNT_LO = 0x04;
constexpr std::size_t EXT_LOG_BLOCK_SIZE = 0x18;
constexpr std::size_t EXT_WTIME = 0x30;
constexpr std::size_t EXT_MNT_COUNT = 0x34;
constexpr std::size_t EXT_MAGIC = 0x38;
constexpr std::size_t EXT_FEATURE_INCOMPAT = 0x60;
constexpr std::size_t EXT_FEATURE_RO_COMPAT = 0x64;
constexpr std::size_t EXT_UUID = 0x68;
constexpr std::size_t EXT_BLOCKS_COUNT_HI = 0x150;
constexpr std::size_t EXT_CHECKSUM_TYPE = 0x175;
constexpr std::size_t EXT_WTIME_HI = 0x274;
constexpr std::size_t EXT_CHECKSUM = 0x3FC;
constexpr std::uint16_t EXT_MAGIC_VALUE = 0xEF53;
constexpr std::uint32_t EXT_INCOMPAT_64BIT = 0x80;
constexpr std::uint32_t EXT_RO_COMPAT_METADATA_CSUM = 0x400;
constexpr std::uint8_t EXT_CHECKSUM_CRC32C = 1;
// Block sizes from 1 KiB (0) to 64 KiB (6).
constexpr std::uint32_t EXT_MAX_LOG_BLOCK_SIZE = 6;

// btrfs: offsets inside the superblock.
constexpr std::size_t BTRFS_CSUM_SIZE = 32;
constexpr std::size_t BTRFS_FSID = 0x20;
constexpr std::size_t BTRFS_BYTENR = 0x30;
constexpr std::size_t BTRFS_MAGIC = 0x40;
constexpr std::size_t BTRFS_GENERATION = 0x48;
constexpr std::size_t BTRFS_LOG_ROOT = 0x60;
constexpr std::size_t BTRFS_NUM_DEVICES = 0x88;
constexpr std::size_t BTRFS_CSUM_TYPE = 0xC4;
constexpr std::size_t BTRFS_DEV_ITEM_TOTAL_BYTES = 0xC9 + 8;
constexpr char BTRFS_MAGIC_VALUE[] = "_BHRfS_M";
// The checksum types that mkfs.btrfs offers. Each fills the first bytes of the 32 kept for the
// checksum; btrfs compares those and no more.
constexpr std::uint16_t BTRFS_CSUM_CRC32C = 0;
constexpr std::uint16_t BTRFS_CSUM_XXHASH64 = 1;
constexpr std::uint16_t BTRFS_CSUM_SHA256 = 2;
constexpr std::uint16_t BTRFS_CSUM_BLAKE2B = 3;
constexpr std::size_t BTRFS_CRC32C_SIZE = 4;
constexpr std::size_t BTRFS_XXHASH64_SIZE = 8;


template <typename T>
T little_endian(std::span<const std::uint8_t> bytes, std::size_t offset) {
    T value = 0;
    // Written as i-- > 0 so that i runs from sizeof(T) - 1 down to 0 without wrapping the unsigned
    // counter before the test.
    for (std::size_t i = sizeof(T); i-- > 0;) {
        value = static_cast<T>((value << 8) | bytes[offset + i]);
    }
    return value;
}

// Entry i is the register after byte value i is shifted through eight steps of the reflected
// algorithm, so crc32c can advance a whole byte with one lookup.
std::array<std::uint32_t, 256> crc32c_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0x82F63B78u : 0u);
        }
        table[i] = crc;
    }
    return table;
}

// Gives false rather than reading past the end when expected does not fit at offset.
bool same_bytes(std::span<const std::uint8_t> bytes, std::size_t offset, std::span<const std::uint8_t> expected) {
    return bytes.size() >= offset + expected.size() &&
           std::equal(expected.begin(), expected.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::array<std::uint8_t, 16> uuid_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::array<std::uint8_t, 16> uuid{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), uuid.size(), uuid.begin());
    return uuid;
}

// The checksum that btrfs keeps in a superblock over the bytes after the checksum field, as it
// stores it: crc32c and xxhash64 (seed 0) as little-endian numbers, sha256 and blake2b-256 as their
// digests. Nothing for a type that btrfs does not know.
std::optional<std::vector<std::uint8_t>> btrfs_checksum(std::uint16_t type, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> sum;
    // Appends the low width bytes of value, lowest first: 0x12345678 with width 4 gives 78 56 34
    // 12.
    const auto put_little_endian = [&sum](std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) {
            sum.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    };
    switch (type) {
    case BTRFS_CSUM_CRC32C:
        put_little_endian(crc32c(bytes), BTRFS_CRC32C_SIZE);
        return sum;
    case BTRFS_CSUM_XXHASH64:
        put_little_endian(XXH64(bytes.data(), bytes.size(), 0), BTRFS_XXHASH64_SIZE);
        return sum;
    // The digest is written straight into the 32-byte buffer, and a failed call or a reported
    // length other than 32 gives nothing rather than a partial sum.
    case BTRFS_CSUM_SHA256: {
        sum.resize(BTRFS_CSUM_SIZE);
        unsigned int size = 0;
        if (EVP_Digest(bytes.data(), bytes.size(), sum.data(), &size, EVP_sha256(), nullptr) != 1 ||
            size != BTRFS_CSUM_SIZE) {
            return std::nullopt;
        }
        return sum;
    }
    // An unkeyed blake2b digest with a 32-byte output is blake2b-256; a non-zero return means the
    // call failed.
    case BTRFS_CSUM_BLAKE2B:
        sum.resize(BTRFS_CSUM_SIZE);
        if (blake2b(sum.data(), bytes.data(), nullptr, sum.size(), bytes.size(), 0) != 0) {
            return std::nullopt;
        }
        return sum;
    default:
        return std::nullopt;
    }
}

// The sum covers everything after the 32-byte checksum field, up to BTRFS_SUPERBLOCK_SIZE, and
// only the first sum.size() bytes of the field are compared, so crc32c checks 4 bytes and sha256
// all 32. The span must be at least BTRFS_SUPERBLOCK_SIZE long.
bool btrfs_checksum_holds(std::span<const std::uint8_t> superblock) {
    const std::optional<std::vector<std::uint8_t>> sum =
        btrfs_checksum(little_endian<std::uint16_t>(superblock, BTRFS_CSUM_TYPE),
                       superblock.subspan(BTRFS_CSUM_SIZE, BTRFS_SUPERBLOCK_SIZE - BTRFS_CSUM_SIZE));
    return sum && same_bytes(superblock, 0, *sum);
}

// A different UUID counts as newer, because the copy then tells nothing about this file system.
// For ext, either test alone is enough: write times 100 against 90 with mount counts 3 against 5
// still give true.
bool is_newer(const Superblock& head, const Superblock& copy) {
    if (head.uuid != copy.uuid) {
        return true;
    }
    if (head.family == FsFamily::btrfs) {
        // At an equal generation, a non-zero log root that differs from the copy's marks fsync'd
        // writes that the copy lacks.
        return head.generation > copy.generation ||
               (head.generation == copy.generation && head.log_root != 0 && head.log_root != copy.log_root);
    }
    return head.write_time > copy.write_time || head.mount_count > copy.mount_count;
}

}  // namespace

// The register starts at all ones, advances one byte per table lookup and is inverted at the end,
// so an empty span gives 0.
std::uint32_t crc32c(std::span<const std::uint8_t> bytes) {
    static const std::array<std::uint32_t, 256> table = crc32c_table();
    std::uint32_t crc = ~0u;
    for (const std::uint8_t byte : bytes) {
        crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF];
    }
    return ~crc;
}

std::optional<Superblock> parse_ext_superblock(std::span<const std::uint8_t> bytes) {
    // Size and magic are checked first, so every later fixed-offset read stays inside the 1024
    // bytes.
    if (bytes.size() < EXT_SUPERBLOCK_SIZE || little_endian<std::uint16_t>(bytes, EXT_MAGIC) != EXT_MAGIC_VALUE) {
        return std::nullopt;
    }
    const std::uint32_t log_block_size = little_endian<std::uint32_t>(bytes, EXT_LOG_BLOCK_SIZE);
    // Checked before it is used as a shift, so a corrupt value cannot give a block size above 64
    // KiB.
    if (log_block_size > EXT_MAX_LOG_BLOCK_SIZE) {
        return std::nullopt;
    }
    // Without metadata_csum there is no checksum to verify, and magic and block size are all that
    // is checked. With it, the sum covers the 0x3FC bytes before the checksum field, which ends
    // the 1024-byte superblock.
    if ((little_endian<std::uint32_t>(bytes, EXT_FEATURE_RO_COMPAT) & EXT_RO_COMPAT_METADATA_CSUM) != 0) {
        // ext stores the CRC's register without the final inversion.
        if (bytes[EXT_CHECKSUM_TYPE] != EXT_CHECKSUM_CRC32C ||
            little_endian<std::uint32_t>(bytes, EXT_CHECKSUM) != ~crc32c(bytes.first(EXT_CHECKSUM))) {
            return std::nullopt;
        }
    }
    Superblock sb;
    sb.family = FsFamily::ext;
    sb.uuid = uuid_at(bytes, EXT_UUID);
    // The high byte sits above the 32-bit low field, giving a 40-bit time.
    sb.write_time = (std::uint64_t{bytes[EXT_WTIME_HI]} << 32) | little_endian<std::uint32_t>(bytes, EXT_WTIME);
    sb.mount_count = little_endian<std::uint16_t>(bytes, EXT_MNT_COUNT);
    std::uint64_t blocks = little_endian<std::uint32_t>(bytes, EXT_BLOCKS_COUNT_LO);
    // Without the 64bit feature the high half is ignored, even when it is non-zero.
    if ((little_endian<std::uint32_t>(bytes, EXT_FEATURE_INCOMPAT) & EXT_INCOMPAT_64BIT) != 0) {
        blocks |= std::uint64_t{little_endian<std::uint32_t>(bytes, EXT_BLOCKS_COUNT_HI)} << 32;
    }
    // At most 2^64 - 1 blocks of at most 64 KiB: the product needs no more than 80 bits, so a
    // count beyond 2^48 would not fit; no ext file system comes near it.
    const std::uint64_t block_size = std::uint64_t{1024} << log_block_size;
    // Dividing instead of multiplying avoids the overflowing product: with 4096-byte blocks, any
    // count above UINT64_MAX / 4096, about 2^52, is refused.
    if (blocks > UINT64_MAX / block_size) {
        return std::nullopt;
    }
    // For example, 262144 blocks of 4096 bytes give 1073741824 bytes, 1 GiB.
    sb.device_bytes = blocks * block_size;
    return sb;
}

std::optional<Superblock> parse_btrfs_superblock(std::span<const std::uint8_t> bytes) {
    // The length test comes first so that the magic, byte-number and checksum reads, which go up
    // to 4096 bytes, stay in range. A superblock whose recorded own position is not 64 KiB is
    // refused even when its checksum holds.
    if (bytes.size() < BTRFS_SUPERBLOCK_SIZE ||
        !same_bytes(bytes, BTRFS_MAGIC,
                    {reinterpret_cast<const std::uint8_t*>(BTRFS_MAGIC_VALUE), sizeof(BTRFS_MAGIC_VALUE) - 1}) ||
        little_endian<std::uint64_t>(bytes, BTRFS_BYTENR) != BTRFS_SUPERBLOCK_OFFSET || !btrfs_checksum_holds(bytes)) {
        return std::nullopt;
    }
    Superblock sb;
    sb.family = FsFamily::btrfs;
    sb.uuid = uuid_at(bytes, BTRFS_FSID);
    sb.generation = little_endian<std::uint64_t>(bytes, BTRFS_GENERATION);
    sb.log_root = little_endian<std::uint64_t>(bytes, BTRFS_LOG_ROOT);
    sb.devices = little_endian<std::uint64_t>(bytes, BTRFS_NUM_DEVICES);
    sb.device_bytes = little_endian<std::uint64_t>(bytes, BTRFS_DEV_ITEM_TOTAL_BYTES);
    return sb;
}

// A window is parsed only when all of it lies within head: ext needs 2048 bytes and btrfs 69632.
// Both families may be returned together, ext first.
std::vector<Superblock> find_superblocks(std::span<const std::uint8_t> head) {
    std::vector<Superblock> found;
    if (head.size() >= EXT_SUPERBLOCK_OFFSET + EXT_SUPERBLOCK_SIZE) {
        if (auto sb = parse_ext_superblock(head.subspan(EXT_SUPERBLOCK_OFFSET, EXT_SUPERBLOCK_SIZE))) {
            found.push_back(*sb);
        }
    }
    if (head.size() >= SUPERBLOCK_AREA_SIZE) {
        if (auto sb = parse_btrfs_superblock(head.subspan(BTRFS_SUPERBLOCK_OFFSET, BTRFS_SUPERBLOCK_SIZE))) {
            found.push_back(*sb);
        }
    }
    return found;
}

// Stops at the first head superblock that is newer or has no partner of its family. An empty head
// gives false, and copy superblocks without a partner in head are ignored.
bool head_is_newer(const std::vector<Superblock>& head, const std::vector<Superblock>& copy) {
    for (const Superblock& h : head) {
        const auto same_family = [&h](const Superblock& c) { return c.family == h.family; };
        const auto c = std::find_if(copy.begin(), copy.end(), same_family);
        if (c == copy.end() || is_newer(h, *c)) {
            return true;
        }
    }
    return false;
}

// A head too short to reach an offset simply does not match there.
bool holds_luks_signature(std::span<const std::uint8_t> head) {
    if (same_bytes(head, 0, LUKS_MAGIC)) {
        return true;
    }
    return std::any_of(std::begin(LUKS_SECONDARY_OFFSETS), std::end(LUKS_SECONDARY_OFFSETS),
                       [head](std::size_t offset) { return same_bytes(head, offset, LUKS_SECONDARY_MAGIC); });
}

// An open or read failure gives an empty vector, the same result as an empty file. A short read
// trims the vector to the count that read_all returns.
std::vector<std::uint8_t> read_device_prefix(const std::string& path, std::size_t n) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return {};
    }
    std::vector<std::uint8_t> bytes(n);
    const ssize_t got = read_all(fd.get(), bytes.data(), n);
    if (got < 0) {
        return {};
    }
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}
