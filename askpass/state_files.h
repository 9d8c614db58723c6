#pragma once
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
