// A file system's superblock read from the bytes at the start of a device: the fields the driver
// relies on, the checks that keep a torn or foreign superblock out, and which of two copies of a
// file system's head is the later one. The superblocks are built field by field, apart from real
// btrfs superblocks of each checksum type, kept as seeds of the fuzz corpus.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <uuid/uuid.h>

#include "../bed/superblock_image.h"
#include "fs_superblock.h"

namespace {

constexpr std::uint64_t KIB = 1024;

// A 16-byte id with each byte set to fill, so cases can tell file systems apart by one number.
std::array<std::uint8_t, 16> uuid(std::uint8_t fill) {
    std::array<std::uint8_t, 16> id{};
    id.fill(fill);
    return id;
}

// The standard CRC-32C check value over the nine ASCII digits; an empty span gives 0.
TEST(Crc32c, KnownAnswer) {
    const std::string text = "123456789";
    EXPECT_EQ(crc32c({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}), 0xE3069283u);
    EXPECT_EQ(crc32c({}), 0u);
}

// Takes the bytes by value, so each case changes its own copy and good stays intact. offset must
// lie inside the vector, since operator[] does not check it.
std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> bytes, std::size_t offset, std::uint8_t value) {
    bytes[offset] = value;
    return bytes;
}

TEST(ExtSuperblock, FieldsAndRefusals) {
    sbimage::Ext base;
    base.uuid = uuid(0xab);
    base.mount_count = 3;
    base.write_time = (std::uint64_t{2} << 32) | 5;  // beyond 2038: the high byte counts
    sbimage::Ext wide = base;
    wide.wide = true;
    wide.blocks = (std::uint64_t{1} << 32) + 10;
    sbimage::Ext narrow = wide;
    narrow.wide = false;
    sbimage::Ext old = base;  // ext2/3 without metadata_csum: no checksum to hold
    old.checksum = false;
    old.log_block_size = 0;
    old.blocks = 65536;
    // Every bit of the block count is set, so count times block size cannot fit 64 bits. The
    // parser must refuse it rather than wrap.
    sbimage::Ext huge = base;
    huge.wide = true;
    huge.blocks = ~std::uint64_t{0};
    sbimage::Ext too_large_blocks = base;
    // The "no metadata_csum" case reads log 0 as 1 KiB blocks, so 7 gives 1 KiB shifted left 7
    // times, i.e. 128 KiB.
    too_large_blocks.log_block_size = 7;
    const std::vector<std::uint8_t> good = sbimage::ext_superblock(base);
    // A label whose text forges a "Block count" line in a tool's report changes nothing here.
    std::vector<std::uint8_t> labelled = good;
    const std::string label = "\nBlock count: 1";
    std::copy(label.begin(), label.end(), labelled.begin() + 0x78);
    // The label lies under the checksum, so the checksum at 0x3FC is written again over the bytes
    // before it. Only the label then differs from good.
    sbimage::put(labelled, 0x3FC, ~sbimage::crc32c_bitwise(labelled.data(), 0x3FC), 4);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::optional<std::uint64_t> device_bytes;
    };
    // 51200 blocks at 4 KiB give 209715200 device bytes. Without the 64-bit flag, only the low
    // half of 2^32+10 is read, which gives 10 blocks.
    const std::vector<Case> cases = {
        {"4 KiB blocks", good, 51200 * 4 * KIB},
        {"a forged label", labelled, 51200 * 4 * KIB},
        {"64-bit: the high half of the count counts", sbimage::ext_superblock(wide), ((1ull << 32) + 10) * 4 * KIB},
        {"not 64-bit: the high half is left alone", sbimage::ext_superblock(narrow), 10 * 4 * KIB},
        {"no metadata_csum", sbimage::ext_superblock(old), 65536 * KIB},
        {"a size beyond 64 bits", sbimage::ext_superblock(huge), std::nullopt},
        {"a block size above 64 KiB", sbimage::ext_superblock(too_large_blocks), std::nullopt},
        {"a wrong magic", with_byte(good, 0x38, 0x52), std::nullopt},
        {"a checksum that does not hold", with_byte(good, 0x3FC, good[0x3FC] ^ 1), std::nullopt},
        {"a field changed under the checksum", with_byte(good, 0x34, 4), std::nullopt},
        {"a checksum type other than crc32c", with_byte(good, 0x175, 2), std::nullopt},
        {"too short", std::vector<std::uint8_t>(good.begin(), good.end() - 1), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<Superblock> sb = parse_ext_superblock(c.bytes);
        // Asserting presence first means *c.device_bytes is read only when both sides hold a
        // value.
        ASSERT_EQ(sb.has_value(), c.device_bytes.has_value());
        if (sb) {
            EXPECT_EQ(sb->device_bytes, *c.device_bytes);
            EXPECT_EQ(sb->family, FsFamily::ext);
        }
    }
    const std::optional<Superblock> sb = parse_ext_superblock(good);
    ASSERT_TRUE(sb);
    EXPECT_EQ(sb->uuid, base.uuid);
    EXPECT_EQ(sb->mount_count, 3u);
    EXPECT_EQ(sb->write_time, base.write_time);
    // An ext superblock reports a single device.
    EXPECT_EQ(sb->devices, 1u);
}

TEST(BtrfsSuperblock, FieldsAndRefusals) {
    sbimage::Btrfs base;
    base.fsid = uuid(0x5a);
    base.generation = 42;
    base.log_root = 30638080;
    base.devices = 2;
    base.device_bytes = 209715200;
    std::vector<std::uint8_t> good = sbimage::btrfs_superblock(base);
    // The whole file system's size is not this device's.
    sbimage::put(good, 0x70, 314572800, 8);
    sbimage::put(good, 0, sbimage::crc32c_bitwise(good.data() + 32, good.size() - 32), 4);

    // A crc32c checksum that holds, under another type's name.
    auto crc32c_as = [&good](std::uint16_t type) {
        std::vector<std::uint8_t> bytes = good;
        // The type goes at 0xC4 and the crc32c is redone, so only the type's name is wrong.
        sbimage::put(bytes, 0xC4, type, 2);
        sbimage::put(bytes, 0, sbimage::crc32c_bitwise(bytes.data() + 32, bytes.size() - 32), 4);
        return bytes;
    };
    std::vector<std::uint8_t> mirror = good;  // the copy at 64 MiB says where it lies
    // The checksum still holds after this change, yet the case below expects refusal, so the
    // position recorded at 0x30 must fit the copy being parsed.
    sbimage::put(mirror, 0x30, 64 << 20, 8);
    sbimage::put(mirror, 0, sbimage::crc32c_bitwise(mirror.data() + 32, mirror.size() - 32), 4);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool valid;
    };
    // A change at byte 4 is accepted because crc32c fills only the first 4 bytes of the field. The
    // 0x100 case shows the whole 16-bit type is checked, not just its low byte.
    const std::vector<Case> cases = {
        {"as written", good, true},
        {"a wrong magic", with_byte(good, 0x40, '-'), false},
        {"a checksum that does not hold", with_byte(good, 0, good[0] ^ 0x80), false},
        {"a field changed under the checksum", with_byte(good, 0x48, 43), false},
        {"a crc32c checksum named xxhash64", crc32c_as(1), false},
        {"a checksum type that btrfs does not know", crc32c_as(4), false},
        {"a checksum type whose high byte is set", crc32c_as(0x100), false},
        {"a byte changed in the checksum field after the crc32c", with_byte(good, 4, 1), true},
        {"a superblock that lies elsewhere", mirror, false},
        {"too short", std::vector<std::uint8_t>(good.begin(), good.end() - 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_btrfs_superblock(c.bytes).has_value(), c.valid);
    }
    const std::optional<Superblock> sb = parse_btrfs_superblock(good);
    ASSERT_TRUE(sb);
    EXPECT_EQ(sb->family, FsFamily::btrfs);
    EXPECT_EQ(sb->uuid, base.fsid);
    EXPECT_EQ(sb->generation, 42u);
    EXPECT_EQ(sb->log_root, 30638080u);
    EXPECT_EQ(sb->devices, 2u);
    EXPECT_EQ(sb->device_bytes, 209715200u) << "this device's size, not the file system's";
}

// The 4 KiB superblock at 64 KiB of a 256 MiB image made by "mkfs.btrfs --csum TYPE" (the one
// for crc32c: of a 300 MiB image), from the fuzz corpus.
std::vector<std::uint8_t> mkfs_superblock(const std::string& name) {
    // The path is built from __FILE__ so the test does not depend on the working directory. A
    // missing seed reads as an empty vector, which the size assert below catches.
    const std::filesystem::path path =
        std::filesystem::path(__FILE__).parent_path() / "../fuzz/corpus/superblock" / name;
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::array<std::uint8_t, 16> uuid_of(const char* text) {
    std::array<std::uint8_t, 16> id{};
    // A text that uuid_parse refuses fails the test where it is parsed.
    EXPECT_EQ(uuid_parse(text, id.data()), 0) << text;
    return id;
}

// btrfs keeps crc32c and xxhash64 as little-endian numbers in the first 4 or 8 bytes of its
// 32-byte checksum field, sha256 and blake2b-256 as their 32-byte digests; each over the
// superblock's bytes after the field.
TEST(BtrfsSuperblock, EachChecksumTypeThatMkfsWrites) {
    struct Case {
        const char* seed;
        std::uint16_t type;
        std::size_t checksum_size;
        const char* fsid;  // as "btrfs inspect-internal dump-super" shows them
        std::uint64_t device_bytes;
    };
    // 314572800 bytes is 300 MiB and 268435456 is 256 MiB, the image sizes. The checksum sizes are
    // 4, 8, 32 and 32 bytes.
    const std::vector<Case> cases = {
        {"btrfs", 0, 4, "40f165f7-d027-4cc7-9190-7f1cea53f32c", 314572800},
        {"btrfs_xxhash", 1, 8, "0d462470-d039-4ea2-82f6-1c3b95dea245", 268435456},
        {"btrfs_sha256", 2, 32, "f391c88f-68c2-468a-916c-c1acfd2179e2", 268435456},
        {"btrfs_blake2", 3, 32, "efcf7a9b-be90-4450-b03d-b78f0c7265fe", 268435456},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        const std::vector<std::uint8_t> real = mkfs_superblock(c.seed);
        ASSERT_EQ(real.size(), 4096u) << "seed missing";
        // The type is a little-endian 16-bit number at 0xC4. Checking it first shows the seed is
        // the type its name says.
        ASSERT_EQ(real[0xC4] | (real[0xC5] << 8), c.type);
        const std::optional<Superblock> sb = parse_btrfs_superblock(real);
        EXPECT_TRUE(sb) << "a superblock that mkfs.btrfs wrote is refused";
        if (!sb) {
            continue;
        }
        EXPECT_EQ(sb->uuid, uuid_of(c.fsid));
        EXPECT_EQ(sb->generation, 6u);
        EXPECT_EQ(sb->log_root, 0u);
        EXPECT_EQ(sb->devices, 1u);
        EXPECT_EQ(sb->device_bytes, c.device_bytes);
        // In a head with no ext superblock, the real btrfs one is the only one found.
        EXPECT_EQ(find_superblocks(sbimage::device_head({}, real)).size(), 1u);

        // Together with the next three checks, this flips the used checksum's first and last
        // bytes, a field and the superblock's last byte. This shows the whole used checksum is
        // compared and covers the bytes through 4095.
        EXPECT_FALSE(parse_btrfs_superblock(with_byte(real, 0, real[0] ^ 1))) << "first byte of the checksum";
        EXPECT_FALSE(parse_btrfs_superblock(with_byte(real, c.checksum_size - 1, real[c.checksum_size - 1] ^ 1)))
            << "last byte of the checksum";
        EXPECT_FALSE(parse_btrfs_superblock(with_byte(real, 0x48, 7))) << "generation changed under the checksum";
        EXPECT_FALSE(parse_btrfs_superblock(with_byte(real, 4095, real[4095] ^ 1))) << "last byte of the superblock";
        if (c.checksum_size < 32) {
            EXPECT_TRUE(parse_btrfs_superblock(with_byte(real, 31, 0xff))) << "the field's unused tail is not compared";
        }
    }
}

TEST(DeviceHead, SuperblocksFoundInPlace) {
    // device_head places each superblock at its own offset, and {} leaves that place empty.
    const auto ext = sbimage::ext_superblock({});
    const auto btrfs = sbimage::btrfs_superblock({});
    EXPECT_EQ(find_superblocks(sbimage::device_head(ext, {})).size(), 1u);
    EXPECT_EQ(find_superblocks(sbimage::device_head({}, btrfs)).at(0).family, FsFamily::btrfs);
    EXPECT_EQ(find_superblocks(sbimage::device_head(ext, btrfs)).size(), 2u);
    EXPECT_TRUE(find_superblocks(sbimage::device_head({}, {})).empty());
    // A head too short for the btrfs superblock still shows the ext one.
    const auto head = sbimage::device_head(ext, btrfs);
    // The first 4096 bytes still hold the ext superblock; the btrfs one lies beyond them and is
    // not read past the span.
    EXPECT_EQ(find_superblocks(std::span(head).first(4096)).size(), 1u);
    EXPECT_TRUE(find_superblocks({}).empty());
}

TEST(DeviceHead, WhichCopyIsLater) {
    // Each helper sets only the fields head_is_newer compares for its family.
    auto ext = [](std::uint8_t id, std::uint64_t time, std::uint32_t mounts) {
        Superblock sb;
        sb.family = FsFamily::ext;
        sb.uuid = uuid(id);
        sb.write_time = time;
        sb.mount_count = mounts;
        return sb;
    };
    auto btrfs = [](std::uint8_t id, std::uint64_t generation, std::uint64_t log_root = 0) {
        Superblock sb;
        sb.family = FsFamily::btrfs;
        sb.uuid = uuid(id);
        sb.generation = generation;
        sb.log_root = log_root;
        return sb;
    };
    struct Case {
        const char* what;
        std::vector<Superblock> head;
        std::vector<Superblock> copy;
        bool newer;
    };
    // Per the cases, a new uuid or family counts as newer. For ext, so does a later write time or,
    // at the same time, a higher mount count. For btrfs, so does a higher generation or, in the
    // same generation, a log root set where the copy has none. An empty copy makes the head newer;
    // an empty head never is.
    const std::vector<Case> cases = {
        {"the same ext state", {ext(1, 100, 0)}, {ext(1, 100, 0)}, false},
        {"ext written later", {ext(1, 101, 0)}, {ext(1, 100, 0)}, true},
        {"ext mounted since", {ext(1, 100, 1)}, {ext(1, 100, 0)}, true},
        {"ext checked since (count reset, time later)", {ext(1, 200, 0)}, {ext(1, 100, 5)}, true},
        {"an earlier ext state", {ext(1, 90, 0)}, {ext(1, 100, 0)}, false},
        {"ext made anew", {ext(2, 100, 0)}, {ext(1, 100, 0)}, true},
        {"the same btrfs generation", {btrfs(1, 9)}, {btrfs(1, 9)}, false},
        {"a later btrfs generation", {btrfs(1, 10)}, {btrfs(1, 9)}, true},
        {"an earlier btrfs generation", {btrfs(1, 8)}, {btrfs(1, 9)}, false},
        {"btrfs writes fsync'd since, in the same generation", {btrfs(1, 9, 4096)}, {btrfs(1, 9)}, true},
        {"the same btrfs log", {btrfs(1, 9, 4096)}, {btrfs(1, 9, 4096)}, false},
        {"btrfs made anew", {btrfs(3, 1)}, {btrfs(1, 9)}, true},
        {"another family than the copy's", {btrfs(1, 1)}, {ext(1, 100, 0)}, true},
        {"a copy without a superblock", {ext(1, 100, 0)}, {}, true},
        {"a head without a superblock (a header over it)", {}, {ext(1, 100, 0)}, false},
        {"an old superblock of another family left beside the same state",
         {ext(1, 100, 0), btrfs(7, 3)}, {ext(1, 100, 0), btrfs(7, 3)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(head_is_newer(c.head, c.copy), c.newer);
    }
}

TEST(DeviceHead, LuksSignatures) {
    const std::vector<std::uint8_t> primary = {'L', 'U', 'K', 'S', 0xba, 0xbe};
    // The secondary header's magic spells the first four letters backwards and keeps the last two
    // bytes.
    const std::vector<std::uint8_t> secondary = {'S', 'K', 'U', 'L', 0xba, 0xbe};
    auto head_with = [](const std::vector<std::uint8_t>& magic, std::size_t offset) {
        // The area must reach past 4 MiB plus the magic's six bytes for the 4 MiB case to fit.
        std::vector<std::uint8_t> head(LUKS_SIGNATURE_AREA_SIZE, 0);
        std::copy(magic.begin(), magic.end(), head.begin() + static_cast<std::ptrdiff_t>(offset));
        return head;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> head;
        bool luks;
    };
    // Only fixed offsets count: the secondary magic is found at 16 KiB and 4 MiB but not at 20
    // KiB, and the primary magic only at 0. A head shorter than the magic holds none.
    const std::vector<Case> cases = {
        {"primary header", head_with(primary, 0), true},
        {"secondary header at 16 KiB", head_with(secondary, 16 * KIB), true},
        {"secondary header at 4 MiB", head_with(secondary, 4096 * KIB), true},
        {"secondary magic between its offsets", head_with(secondary, 20 * KIB), false},
        {"primary magic at a secondary offset", head_with(primary, 16 * KIB), false},
        {"nothing", std::vector<std::uint8_t>(LUKS_SIGNATURE_AREA_SIZE, 0), false},
        {"a head too short to hold the magic", std::vector<std::uint8_t>(primary.begin(), primary.end() - 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(holds_luks_signature(c.head), c.luks);
    }
}

}  // namespace
