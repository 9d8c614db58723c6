#pragma once
#include <optional>
#include <string>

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

void write_crypt_mode(UnlockMode mode);

// Counts this call for the volume: one more than the count the try counter holds for it, or 1
// when the counter names another volume or holds no positive count. The new count is written
// back before it is returned, so a call that is interrupted later has still been counted.
long long count_unlock_try(const std::string& volume);

// The passphrase that the password cache holds for a volume other than this one, or nothing
// (no cache, no passphrase in it, or this volume's own entry). The cache's first line is read as
// the name up to its first blank and the passphrase as everything after that blank, blanks
// included.
std::optional<std::string> cached_password_for_other_volume(const std::string& volume);

// Rewrites the password cache as the volume name, one blank and the passphrase (possibly empty)
// to the line's end.
void write_password_cache(const std::string& volume, const std::string& passphrase);
