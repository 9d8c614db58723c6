#pragma once
// What a file system says of itself in its own superblock, read from the bytes at the start of a
// device: the ext2/3/4 superblock at 1 KiB and the primary btrfs superblock at 64 KiB. Only a
// superblock whose magic and, where the file system keeps one, checksum hold counts; a label or
// any other field a user can set never changes where a field is read. Pure functions over bytes,
// apart from read_device_prefix, which reads them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "luks2_layout.h"

inline constexpr std::size_t EXT_SUPERBLOCK_OFFSET = 1024;
inline constexpr std::size_t EXT_SUPERBLOCK_SIZE = 1024;
inline constexpr std::size_t BTRFS_SUPERBLOCK_OFFSET = 65536;
inline constexpr std::size_t BTRFS_SUPERBLOCK_SIZE = 4096;
// The bytes from the start of a device that hold both superblocks.
inline constexpr std::size_t SUPERBLOCK_AREA_SIZE = BTRFS_SUPERBLOCK_OFFSET + BTRFS_SUPERBLOCK_SIZE;

enum class FsFamily { ext, btrfs };

struct Superblock {
    FsFamily family = FsFamily::ext;
    std::array<std::uint8_t, 16> uuid{};  // ext: s_uuid; btrfs: fsid
    // How far the file system's life has come: btrfs counts transactions; ext keeps the time of the
    // last superblock write and the mounts since the last check.
    std::uint64_t generation = 0;   // btrfs
    // btrfs: the tree of writes that fsync put on the disk since the last transaction: a later
    // state of the same generation, which the next mount replays.
    std::uint64_t log_root = 0;
    std::uint64_t write_time = 0;   // ext: s_wtime with its high byte
    std::uint32_t mount_count = 0;  // ext: s_mnt_count
    // The bytes that the file system takes on this device: ext block count (with its high half on a
    // 64-bit file system) times block size; btrfs this device's dev_item total_bytes.
    std::uint64_t device_bytes = 0;
    std::uint64_t devices = 1;  // btrfs: num_devices
};

// CRC-32C (Castagnoli), as both file systems use it: reflected, initial value and final xor ~0.
std::uint32_t crc32c(std::span<const std::uint8_t> bytes);

// The EXT_SUPERBLOCK_SIZE bytes at EXT_SUPERBLOCK_OFFSET; nothing unless the magic is 0xEF53, the
// block size is one ext allows and, with metadata_csum, the checksum type is crc32c and the
// checksum holds.
std::optional<Superblock> parse_ext_superblock(std::span<const std::uint8_t> bytes);
// The BTRFS_SUPERBLOCK_SIZE bytes at BTRFS_SUPERBLOCK_OFFSET; nothing unless the magic is
// "_BHRfS_M", the superblock says it lies at that offset, its checksum type is one that btrfs
// knows (crc32c, xxhash64, sha256, blake2b-256) and the checksum holds.
std::optional<Superblock> parse_btrfs_superblock(std::span<const std::uint8_t> bytes);

// The valid superblocks found in the first bytes of a device (shorter input: those that fit).
std::vector<Superblock> find_superblocks(std::span<const std::uint8_t> head);

// True when a file system on the device's head has moved on from what the other copy shows:
// the head holds a valid superblock for which the copy holds none of the same family, or one of
// another file system (UUID), or one of an earlier state of it (btrfs: a lower generation, or the
// same one without the head's log of fsync'd writes; ext: an earlier write time or fewer mounts).
bool head_is_newer(const std::vector<Superblock>& head, const std::vector<Superblock>& copy);

// True when a LUKS header magic stands at the start or at a LUKS2 secondary header offset.
bool holds_luks_signature(std::span<const std::uint8_t> head);

// The first n bytes of a file or device; shorter when it ends before, empty when it cannot be read.
std::vector<std::uint8_t> read_device_prefix(const std::string& path, std::size_t n);
