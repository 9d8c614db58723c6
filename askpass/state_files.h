#pragma once
#include <cstddef>
#include <optional>
#include <string>

#include "plymouth_ask.h"

enum UnlockMode {
    UNLOCK_PASSWORD = 0,
    UNLOCK_TPM = 1,
    UNLOCK_TPM_PIN = 2,
    UNLOCK_RECOVERY = 3,
    UNLOCK_PROMPT = 4,
};

inline constexpr const char* CRYPT_MODE_FILE = "/tmp/crypt_mode";
inline constexpr const char* TRIES_CACHE_FILE = "/tmp/crypt-tries.cache";
inline constexpr const char* PASSWORD_CACHE_FILE = "/tmp/cryptroot-password.cache";
inline constexpr int RECOVERY_AFTER_TRIES = 5;

// The longest first lines the state files are read to: anything longer was not written by the
// agent and counts as a file that cannot be read. A volume name is a device-mapper name, at most
// 127 bytes; a passphrase in the cache is at most the answer buffer's text (MAX_ANSWER_LENGTH,
// what is typed or unsealed); a count is a long long in decimal, at most a sign and 19 digits.
inline constexpr std::size_t MAX_VOLUME_NAME_LENGTH = 127;
inline constexpr std::size_t MAX_COUNT_LENGTH = 20;
inline constexpr std::size_t PASSWORD_CACHE_MAX_LINE = MAX_VOLUME_NAME_LENGTH + 1 + MAX_ANSWER_LENGTH;
inline constexpr std::size_t TRIES_CACHE_MAX_LINE = MAX_VOLUME_NAME_LENGTH + 1 + MAX_COUNT_LENGTH;

void write_crypt_mode(UnlockMode mode);

// The state files lie in /tmp, where anyone may put an entry at their names. They are read without
// following a link, without blocking (a FIFO or a device is never opened for reading: only a
// regular file is read), and no further than their longest line. An entry that cannot be read so
// counts as no file, and the log names it.

// Counts this call for the volume: one more than the count the try counter holds for it, or 1
// when the counter names another volume or holds no positive count. The new count is written
// back before it is returned, so a call that is interrupted later has still been counted.
long long count_unlock_try(const std::string& volume);

// The passphrase that the password cache holds for a volume other than this one, or nothing
// (no cache, no passphrase in it, no name before it, or this volume's own entry). The cache's
// first line is read as the name up to its first blank and the passphrase as everything after
// that blank, blanks included.
std::optional<std::string> cached_password_for_other_volume(const std::string& volume);

// Rewrites the password cache as the volume name, one blank and the passphrase (possibly empty)
// to the line's end.
void write_password_cache(const std::string& volume, const std::string& passphrase);
