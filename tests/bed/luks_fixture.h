#pragma once
// LUKS2 headers made by the real cryptsetup, with fast key derivation, and the two damages that
// an interrupted encryption start can leave behind (a header cryptsetup can no longer repair).

#include <string>

namespace bed {

// The in-place encryption's first step on dev: "cryptsetup reencrypt --encrypt
// --reduce-device-size 32M --init-only" with the empty passphrase. Afterwards the LUKS2 header
// lies at the start, and the device's first 16 MiB have moved to its last 16 MiB.
void luks_init_only(const std::string& dev);

// An ordinary LUKS2 volume on dev, with the empty passphrase.
void luks_format(const std::string& dev);

// Zeroes the magic of both LUKS2 binary headers: blkid then finds no TYPE on dev.
void damage_luks_magics(const std::string& dev);

// Spoils the checksum of both LUKS2 binary headers: blkid still reads TYPE "crypto_LUKS".
void damage_luks_checksums(const std::string& dev);

}  // namespace bed
