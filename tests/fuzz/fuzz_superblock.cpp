// The superblock readers: any device head. The input is read twice. As the fields of an ext and a
// btrfs superblock (of any checksum type, known or not) that are built here with their checksums:
// each must be read back field for field, and any one byte changed under its checksum must make it
// refused. As raw bytes: a superblock is only accepted when its magic and its checksum, recomputed
// here, hold, and no head is newer than itself.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <blake2.h>
#include <openssl/sha.h>
#include <xxhash.h>

#include "../bed/superblock_image.h"
#include "fs_superblock.h"
#include "fuzz_support.h"

namespace {

// Wide enough for any block count times any block size.
__extension__ typedef unsigned __int128 Wide;

// Takes the input's bytes in order, as little-endian numbers; zeros once it is used up.
class Fields {
public:
    Fields(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint64_t take(std::size_t bytes) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            const std::uint64_t byte = pos_ < size_ ? data_[pos_] : 0;
            ++pos_;
            value |= byte << (8 * i);
        }
        return value;
    }
    std::array<std::uint8_t, 16> uuid() {
        std::array<std::uint8_t, 16> id{};
        for (auto& b : id) {
            b = static_cast<std::uint8_t>(take(1));
        }
        return id;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// What btrfs keeps in the first bytes of a superblock's 32-byte checksum field for each checksum
// type: crc32c (bit by bit) and xxhash64 little-endian, sha256 and blake2b-256 as their digests;
// nothing for a type that btrfs does not know. Over the bytes after the field.
std::optional<std::vector<std::uint8_t>> btrfs_checksum(std::uint16_t type, const std::vector<std::uint8_t>& sb) {
    const std::uint8_t* data = sb.data() + 32;
    const std::size_t size = 4096 - 32;
    std::vector<std::uint8_t> sum;
    switch (type) {
    case 0:
        sum.resize(4);
        sbimage::put(sum, 0, sbimage::crc32c_bitwise(data, size), 4);
        break;
    case 1:
        sum.resize(8);
        sbimage::put(sum, 0, XXH64(data, size, 0), 8);
        break;
    case 2:
        sum.resize(32);
        SHA256(data, size, sum.data());
        break;
    case 3:
        sum.resize(32);
        fuzz::check(blake2b(sum.data(), data, nullptr, 32, size, 0) == 0, "blake2b");
        break;
    default:
        return std::nullopt;
    }
    return sum;
}

void ext_round_trip(Fields& in) {
    sbimage::Ext f;
    f.uuid = in.uuid();
    f.blocks = in.take(8);
    f.log_block_size = static_cast<std::uint32_t>(in.take(1) % 8);
    f.write_time = in.take(5);
    f.mount_count = static_cast<std::uint16_t>(in.take(2));
    const std::uint64_t flags = in.take(1);
    f.wide = (flags & 1) != 0;
    f.checksum = (flags & 2) != 0;
    const std::size_t flip_at = static_cast<std::size_t>(in.take(2) % 1024);
    const std::uint8_t flip = static_cast<std::uint8_t>(in.take(1) | 1);

    const std::vector<std::uint8_t> bytes = sbimage::ext_superblock(f);
    const auto sb = parse_ext_superblock(bytes);
    const Wide blocks = f.wide ? f.blocks : (f.blocks & 0xFFFFFFFFu);
    const Wide size = blocks * (Wide{1024} << f.log_block_size);
    const bool expected = f.log_block_size <= 6 && size <= UINT64_MAX;
    fuzz::check(sb.has_value() == expected, "ext superblock accepted exactly when its size fits");
    if (!sb) {
        return;
    }
    fuzz::check(sb->family == FsFamily::ext && sb->uuid == f.uuid, "ext family and uuid");
    fuzz::check(sb->device_bytes == static_cast<std::uint64_t>(size), "ext size",
                std::to_string(sb->device_bytes));
    fuzz::check(sb->write_time == f.write_time && sb->mount_count == f.mount_count, "ext state");
    if (f.checksum) {
        std::vector<std::uint8_t> changed = bytes;
        changed[flip_at] ^= flip;
        fuzz::check(!parse_ext_superblock(changed), "a changed byte under the ext checksum is refused",
                    std::to_string(flip_at));
    }
}

void btrfs_round_trip(Fields& in) {
    sbimage::Btrfs f;
    f.fsid = in.uuid();
    f.generation = in.take(8);
    f.log_root = in.take(8);
    f.devices = in.take(8);
    f.device_bytes = in.take(8);
    // Half of the inputs pick one of the four known types, the others any number from 0x8000 on.
    const auto picked = static_cast<std::uint16_t>(in.take(2));
    const std::uint16_t type = picked < 0x8000 ? picked % 4 : picked;
    const std::size_t tail_at = static_cast<std::size_t>(in.take(1) % 32);
    std::size_t flip_at = static_cast<std::size_t>(in.take(2));
    const std::uint8_t flip = static_cast<std::uint8_t>(in.take(1) | 1);

    std::vector<std::uint8_t> bytes = sbimage::btrfs_superblock(f);
    sbimage::put(bytes, 0xC4, type, 2);
    std::fill(bytes.begin(), bytes.begin() + 32, 0);
    const auto sum = btrfs_checksum(type, bytes);
    if (sum) {
        std::copy(sum->begin(), sum->end(), bytes.begin());
    }
    const auto sb = parse_btrfs_superblock(bytes);
    fuzz::check(sb.has_value() == sum.has_value(), "btrfs superblock accepted exactly when its checksum type is known",
                std::to_string(type));
    if (!sb) {
        return;
    }
    fuzz::check(sb->family == FsFamily::btrfs && sb->uuid == f.fsid, "btrfs family and fsid");
    fuzz::check(sb->generation == f.generation && sb->log_root == f.log_root && sb->devices == f.devices &&
                    sb->device_bytes == f.device_bytes,
                "btrfs fields");
    // The checksum fills the first bytes of the 32 that are kept for it; all after them count, and
    // btrfs compares no more than the checksum's own bytes.
    const std::size_t unused = 32 - sum->size();
    flip_at %= 4096 - unused;
    flip_at = flip_at < sum->size() ? flip_at : flip_at + unused;
    std::vector<std::uint8_t> changed = bytes;
    changed[flip_at] ^= flip;
    fuzz::check(!parse_btrfs_superblock(changed), "a changed byte under the btrfs checksum is refused",
                std::to_string(flip_at));
    if (unused != 0) {
        std::vector<std::uint8_t> tail = bytes;
        tail[sum->size() + tail_at % unused] ^= flip;
        fuzz::check(parse_btrfs_superblock(tail).has_value(), "the checksum field's unused tail is not compared");
    }
}

void raw_bytes(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> head(data, data + size);
    if (const auto sb = parse_ext_superblock(head)) {
        fuzz::check(head.size() >= 1024 && head[0x38] == 0x53 && head[0x39] == 0xEF, "ext magic");
        if ((head[0x65] & 0x04) != 0) {  // metadata_csum: 0x400 in the 32-bit field at 0x64
            const std::uint32_t stored = static_cast<std::uint32_t>(head[0x3FC]) | (head[0x3FD] << 8) |
                                         (head[0x3FE] << 16) | (static_cast<std::uint32_t>(head[0x3FF]) << 24);
            fuzz::check(stored == ~sbimage::crc32c_bitwise(head.data(), 0x3FC), "ext checksum holds");
        }
    }
    if (parse_btrfs_superblock(head)) {
        fuzz::check(head.size() >= 4096 && std::string(head.begin() + 0x40, head.begin() + 0x48) == "_BHRfS_M",
                    "btrfs magic");
        const auto sum = btrfs_checksum(static_cast<std::uint16_t>(head[0xC4] | (head[0xC5] << 8)), head);
        fuzz::check(sum.has_value(), "btrfs checksum type known");
        fuzz::check(std::equal(sum->begin(), sum->end(), head.begin()), "btrfs checksum holds");
    }
    const std::vector<Superblock> found = find_superblocks(head);
    fuzz::check(!head_is_newer(found, found), "no head is newer than itself");
    holds_luks_signature(head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fields in(data, size);
    ext_round_trip(in);
    btrfs_round_trip(in);
    raw_bytes(data, size);
    return 0;
}
