#pragma once
// LUKS volumes made by the real cryptsetup, for system tests. Key derivation is pbkdf2 with 1000
// iterations, so that testing a passphrase costs milliseconds instead of seconds.
// Every helper throws std::runtime_error (a failed test) when cryptsetup fails.

#include <cstdint>
#include <string>
#include <vector>

namespace bed {

// Formats device (an image file or a block device) as LUKS of the given type ("luks2" or
// "luks1") with one keyslot per passphrase, in order: keyslot 0 opens with the first. A
// passphrase may be empty but may not hold a line feed (cryptsetup reads it as one line).
void format_luks_volume(const std::string& device, const std::vector<std::string>& passphrases,
                 const std::string& type = "luks2");

// Makes (or resizes) the image file path to size_mib MiB and formats it as LUKS2 with the
// passphrases (see format_luks_volume). The LUKS2 header takes the first 16 MiB: size_mib must be larger.
void make_luks2_image(const std::string& path, std::uint64_t size_mib,
                      const std::vector<std::string>& passphrases = {""});

// Stores json in token slot id of a LUKS2 header (cryptsetup token import --token-id).
void import_token(const std::string& device, int id, const std::string& json);

// The JSON text of token slot id as cryptsetup exports it, or "" when the slot is free.
std::string export_token(const std::string& device, int id);

// True when passphrase opens a keyslot of device (cryptsetup open --test-passphrase).
bool opens_with(const std::string& device, const std::string& passphrase);

}  // namespace bed
