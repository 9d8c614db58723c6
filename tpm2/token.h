#pragma once
#include <map>
#include <string>

using Tpm2TokenFields = std::map<std::string, std::string>;

inline constexpr const char* TPM2_TOKEN_TYPE = "brix-tpm2";
inline constexpr int LUKS2_TOKEN_SLOTS = 32;

// Work files that a token's four blobs are decoded into (and that the unsealing reads).
inline constexpr const char* TOKEN_KEY_PRIV_FILE = "/tmp/key.priv";
inline constexpr const char* TOKEN_KEY_PUB_FILE = "/tmp/key.pub";
inline constexpr const char* TOKEN_IV_FILE = "/tmp/iv.bin";
inline constexpr const char* TOKEN_ENC_FILE = "/tmp/enc.bin";

std::string find_tpm2_token_json(const std::string& device);
Tpm2TokenFields parse_tpm2_token(const std::string& json);
bool add_tpm2_token(const std::string& device, const std::string& json);
