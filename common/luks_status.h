#pragma once
#include <cstdint>
#include <string>

// What a device's LUKS2 metadata says about a reencryption. The values are numbers that are
// logged and compared as such: they keep their numbers.
enum LuksReencryptStatus : int {
    // No reencryption (or no LUKS2 metadata that can be read).
    REENCRYPT_NONE = 0,
    // An encryption has started and no data segment is encrypted yet.
    REENCRYPT_ENCRYPT_STARTED = 1,
    // An encryption is under way: part of the data is encrypted.
    REENCRYPT_ENCRYPT_IN_PROGRESS = 2,
    // An encrypted volume, no reencryption.
    REENCRYPT_ENCRYPTED = 3,
    // A decryption has started and no data segment is plain yet.
    REENCRYPT_DECRYPT_STARTED = 4,
    // A decryption is under way: part of the data is plain.
    REENCRYPT_DECRYPT_IN_PROGRESS = 5,
    // Only plain segments remain.
    REENCRYPT_DECRYPTED = 6,
};

// Bounds on the metadata text that the status is read from. The text is device content (up to
// the 4 MiB a LUKS2 JSON area may span), read at boot: a text nested deeper than
// METADATA_MAX_DEPTH, or one whose parsed form would take more than METADATA_COST_FACTOR times its
// size (a text shorter than METADATA_COST_FLOOR counted as that long), is refused like a text
// that is not JSON.
inline constexpr int METADATA_MAX_DEPTH = 64;
inline constexpr std::uint64_t METADATA_COST_FACTOR = 4;
inline constexpr std::uint64_t METADATA_COST_FLOOR = 1 << 20;

LuksReencryptStatus get_luks_reencrypt_status(const std::string& device);
// The status that a LUKS2 JSON metadata text gives; REENCRYPT_NONE, with an error logged, for a
// text that is not JSON, lacks a member, holds a value of the wrong kind or exceeds the bounds.
LuksReencryptStatus reencrypt_status_of_metadata(const std::string& text);
// The status from the reencrypt keyslot's mode ("" when there is none) and whether a data
// segment (one without "flags") is linear and whether one is crypt.
LuksReencryptStatus classify_reencrypt_status(const std::string& mode, bool linear, bool crypt);
std::string read_luks2_json(const std::string& device, std::uint64_t offset);
int run_cryptsetup_repair(const std::string& device, const std::string& input);
