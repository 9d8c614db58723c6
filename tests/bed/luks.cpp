/*
 * Builds LUKS volumes by piping passphrases through printf into the real cryptsetup, using the
 * must and sh shell helpers, with a cheap pbkdf2 derivation. Formatting puts the first passphrase
 * in keyslot 0 and adds each later one with luksAddKey, authorised by the first. Token import and
 * export and a passphrase test wrap the matching cryptsetup subcommands.
 */
#include "bed/luks.h"

#include <stdexcept>

#include "bed/bed.h"

namespace bed {

namespace {

// A fixed iteration count takes the place of cryptsetup's benchmarked one, so every keyslot costs
// the same small time.
const std::string FAST_KDF = " --pbkdf pbkdf2 --pbkdf-force-iterations 1000";

// Without --key-file, cryptsetup reads each passphrase from standard input up to a line feed.
std::string as_line(const std::string& passphrase) {
    // A line feed would end the passphrase early, and the rest would be read as the next one.
    if (passphrase.find('\n') != std::string::npos) {
        throw std::runtime_error("a test passphrase cannot hold a line feed");
    }
    // An empty passphrase becomes "\n", which cryptsetup reads as the empty passphrase.
    return passphrase + "\n";
}

}  // namespace

void format_luks_volume(const std::string& device, const std::vector<std::string>& passphrases,
                 const std::string& type) {
    if (passphrases.empty()) {
        throw std::runtime_error("format_luks_volume needs at least one passphrase");
    }
    // printf %s writes its argument without reading escapes or percent signs, so the passphrase
    // arrives byte for byte; --batch-mode skips the confirmation prompt.
    must("printf %s " + quote(as_line(passphrases[0])) + " | cryptsetup luksFormat --type " + quote(type) +
         FAST_KDF + " --batch-mode " + quote(device));
    for (std::size_t i = 1; i < passphrases.size(); ++i) {
        // luksAddKey reads an existing passphrase first, then the new one.
        must("printf %s " + quote(as_line(passphrases[0]) + as_line(passphrases[i])) +
             " | cryptsetup luksAddKey" + FAST_KDF + " --batch-mode " + quote(device));
    }
}

void make_luks2_image(const std::string& path, std::uint64_t size_mib,
                      const std::vector<std::string>& passphrases) {
    // truncate grows or shrinks the file in place, and grown bytes read as zeros.
    must("truncate -s " + std::to_string(size_mib) + "M " + quote(path));
    format_luks_volume(path, passphrases, "luks2");
}

void import_token(const std::string& device, int id, const std::string& json) {
    must("printf %s " + quote(json) + " | cryptsetup token import --token-id " + std::to_string(id) + " " +
         quote(device));
}

std::string export_token(const std::string& device, int id) {
    // Standard error is discarded, and any nonzero status, a free slot included, yields "".
    const Run run = sh("cryptsetup token export --token-id " + std::to_string(id) + " " + quote(device) +
                       " 2>/dev/null");
    return run.status == 0 ? run.out : "";
}

bool opens_with(const std::string& device, const std::string& passphrase) {
    // --test-passphrase checks a keyslot without creating a device mapping.
    return sh("printf %s " + quote(as_line(passphrase)) + " | cryptsetup open --test-passphrase " +
              quote(device) + " 2>/dev/null")
               .status == 0;
}

}  // namespace bed
