#pragma once
#include <cstdint>
#include <optional>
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
// True when the whole text (not a part of it) matches the pattern, in the ECMAScript grammar's
// sense for the patterns this system uses; a pattern that does not compile matches nothing.
bool regex_matches(const std::string& text, const std::string& pattern);
// The checks of the request's values, apart from the reading of the file: a device given as a
// /dev/ path, UUID= or PARTUUID=; a volume name; an XTS cipher; a key size in bits (read the way
// atoi reads it) that makes whole bytes, or nothing.
bool valid_device_spec(const std::string& text);
bool valid_volume_name(const std::string& text);
bool valid_cipher(const std::string& text);
std::optional<std::int32_t> valid_key_size(const std::string& text);
