#pragma once
// The first step of an in-place encryption made by the real cryptsetup, with fast key derivation,
// and the two damages that an interrupted start can leave behind on a LUKS2 header (headers that
// cryptsetup can no longer repair). Ordinary LUKS volumes come from bed/luks.h.

#include <string>

namespace bed {

// The in-place encryption's first step on dev: "cryptsetup reencrypt --encrypt
// --reduce-device-size 32M --init-only" with the empty passphrase. Afterwards the LUKS2 header
// lies at the start, and the device's first 16 MiB have moved to its last 16 MiB.
void luks_init_only(const std::string& dev);

// Zeroes the magic of both LUKS2 binary headers: blkid then finds no TYPE on dev.
void damage_luks_magics(const std::string& dev);

// Spoils the checksum of both LUKS2 binary headers: blkid still reads TYPE "crypto_LUKS".
void damage_luks_checksums(const std::string& dev);

}  // namespace bed
