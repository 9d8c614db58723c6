#pragma once
// Where LUKS2 keeps what this system reads from a device's start, by the on-disk format: the
// binary header's magic and its size field, the JSON metadata after it, and the places where a
// secondary header may stand.
#include <cstddef>
#include <cstdint>
#include <iterator>

// "LUKS\xba\xbe" opens the primary header, "SKUL\xba\xbe" a LUKS2 secondary one.
inline constexpr std::uint8_t LUKS_MAGIC[] = {'L', 'U', 'K', 'S', 0xba, 0xbe};
inline constexpr std::uint8_t LUKS_SECONDARY_MAGIC[] = {'S', 'K', 'U', 'L', 0xba, 0xbe};
// The offsets a LUKS2 secondary header may take: its primary header's size, 16 KiB to 4 MiB.
inline constexpr std::size_t LUKS_SECONDARY_OFFSETS[] = {0x4000,  0x8000,   0x10000,  0x20000, 0x40000,
                                                         0x80000, 0x100000, 0x200000, 0x400000};
// The binary header takes the first 4096 bytes; its JSON metadata follows.
inline constexpr std::uint64_t LUKS2_JSON_OFFSET = 4096;
// The binary header's total header size (binary header and JSON area), a big-endian 64-bit count
// 8 bytes into the header.
inline constexpr std::uint64_t LUKS2_HDR_SIZE_FIELD = 8;
// The largest header LUKS2 allows; its JSON area is this less the binary header.
inline constexpr std::uint64_t LUKS2_MAX_HDR_SIZE = 4 << 20;
// The bytes from the start of a device that hold every LUKS header magic: the primary header at 0
// and a LUKS2 secondary header at the last of its offsets.
inline constexpr std::size_t LUKS_SIGNATURE_AREA_SIZE = 0x400000 + 4096;
static_assert(LUKS_SECONDARY_OFFSETS[std::size(LUKS_SECONDARY_OFFSETS) - 1] == LUKS2_MAX_HDR_SIZE &&
                  LUKS_SIGNATURE_AREA_SIZE > LUKS2_MAX_HDR_SIZE + sizeof(LUKS_SECONDARY_MAGIC),
              "the signature area reaches past the last secondary header's magic");
