#pragma once
#include <cstdint>
#include <string>

inline constexpr const char* ENCRYPT_CONFIG_FILE = "/etc/brix-crypt/encrypt.json";

class EncryptConfig {
public:
    EncryptConfig() = default;
    ~EncryptConfig() = default;
    EncryptConfig(EncryptConfig&& other) noexcept = default;
    EncryptConfig& operator=(EncryptConfig&& other) noexcept = default;
    EncryptConfig(const EncryptConfig&) = delete;
    EncryptConfig& operator=(const EncryptConfig&) = delete;

    std::string device;
    std::string volume;
    std::string cipher;
    std::string cipher_algorithm;
    std::string cipher_mode;
    std::int32_t key_size = 0;
};

EncryptConfig read_encrypt_config(const std::string& path);
bool regex_matches(const std::string& text, const std::string& pattern);
