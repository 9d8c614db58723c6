#pragma once
// Synthetic ext and btrfs superblocks, written field by field at the offsets of the on-disk
// formats, with their checksums computed here bit by bit (independently of the code under test).
// Header-only, for the unit table and the fuzz harness.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sbimage {

inline void put(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// CRC-32C, one bit at a time.
inline std::uint32_t crc32c_bitwise(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
        }
    }
    return ~crc;
}

struct Ext {
    std::array<std::uint8_t, 16> uuid{};
    std::uint64_t blocks = 51200;
    std::uint32_t log_block_size = 2;  // 4 KiB
    std::uint64_t write_time = 1700000000;
    std::uint16_t mount_count = 0;
    bool wide = false;      // the 64-bit feature: the block count's high half counts
    bool checksum = true;   // metadata_csum
};

// The 1024 bytes of an ext superblock.
inline std::vector<std::uint8_t> ext_superblock(const Ext& f) {
    std::vector<std::uint8_t> sb(1024, 0);
    put(sb, 0x04, f.blocks & 0xFFFFFFFFu, 4);
    put(sb, 0x18, f.log_block_size, 4);
    put(sb, 0x30, f.write_time & 0xFFFFFFFFu, 4);
    put(sb, 0x34, f.mount_count, 2);
    put(sb, 0x38, 0xEF53, 2);
    put(sb, 0x60, f.wide ? 0x80 : 0, 4);
    put(sb, 0x64, f.checksum ? 0x400 : 0, 4);
    for (std::size_t i = 0; i < 16; ++i) {
        sb[0x68 + i] = f.uuid[i];
    }
    put(sb, 0x150, f.blocks >> 32, 4);
    sb[0x274] = static_cast<std::uint8_t>(f.write_time >> 32);
    if (f.checksum) {
        sb[0x175] = 1;
        // ext keeps the CRC register without its final inversion.
        put(sb, 0x3FC, ~crc32c_bitwise(sb.data(), 0x3FC), 4);
    }
    return sb;
}

struct Btrfs {
    std::array<std::uint8_t, 16> fsid{};
    std::uint64_t generation = 7;
    std::uint64_t log_root = 0;
    std::uint64_t devices = 1;
    std::uint64_t device_bytes = 268435456;
};

// The 4096 bytes of the primary btrfs superblock.
inline std::vector<std::uint8_t> btrfs_superblock(const Btrfs& f) {
    std::vector<std::uint8_t> sb(4096, 0);
    for (std::size_t i = 0; i < 16; ++i) {
        sb[0x20 + i] = f.fsid[i];
    }
    put(sb, 0x30, 65536, 8);
    const char magic[] = "_BHRfS_M";
    for (std::size_t i = 0; i < 8; ++i) {
        sb[0x40 + i] = static_cast<std::uint8_t>(magic[i]);
    }
    put(sb, 0x48, f.generation, 8);
    put(sb, 0x60, f.log_root, 8);
    put(sb, 0x88, f.devices, 8);
    put(sb, 0xC9 + 8, f.device_bytes, 8);
    put(sb, 0, crc32c_bitwise(sb.data() + 32, sb.size() - 32), 4);
    return sb;
}

// The first 68 KiB of a device: the superblocks given (empty: none) at their places.
inline std::vector<std::uint8_t> device_head(const std::vector<std::uint8_t>& ext,
                                             const std::vector<std::uint8_t>& btrfs) {
    std::vector<std::uint8_t> head(65536 + 4096, 0);
    std::copy(ext.begin(), ext.end(), head.begin() + 1024);
    std::copy(btrfs.begin(), btrfs.end(), head.begin() + 65536);
    return head;
}

}  // namespace sbimage
