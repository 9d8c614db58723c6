#pragma once
#include <map>
#include <string>

using Tpm2TokenFields = std::map<std::string, std::string>;

inline constexpr const char* TPM2_TOKEN_TYPE = "brix-tpm2";
inline constexpr int LUKS2_TOKEN_SLOTS = 32;

// The token's field names: the keys of its JSON object, which the sealing writes and the reading
// checks, and the keys of the Tpm2TokenFields that the reading fills. The JSON holds the keyslot
// as a list ("keyslots"), the fields hold its one element ("keyslot"); the four blobs' fields
// name the work files they were decoded into.
inline constexpr const char* TOKEN_FIELD_TYPE = "type";
inline constexpr const char* TOKEN_FIELD_KEYSLOTS = "keyslots";
inline constexpr const char* TOKEN_FIELD_KEYSLOT = "keyslot";
inline constexpr const char* TOKEN_FIELD_KEY_PRIV = "kek-priv";
inline constexpr const char* TOKEN_FIELD_KEY_PUB = "kek-pub";
inline constexpr const char* TOKEN_FIELD_IV = "iv";
inline constexpr const char* TOKEN_FIELD_ENC = "enc";
inline constexpr const char* TOKEN_FIELD_PRIMARY_KEY_ALG = "primary-key-alg";
inline constexpr const char* TOKEN_FIELD_PRIMARY_HASH_ALG = "primary-hash-alg";
inline constexpr const char* TOKEN_FIELD_SESSION_KEY_ALG = "session-key-alg";
inline constexpr const char* TOKEN_FIELD_SESSION_HASH_ALG = "session-hash-alg";
inline constexpr const char* TOKEN_FIELD_PIN = "pin";
inline constexpr const char* TOKEN_FIELD_PCR = "pcr";
inline constexpr const char* TOKEN_FIELD_PCR_BANK = "pcr-bank";

// Work files that a token's four blobs are decoded into (and that the unsealing reads).
inline constexpr const char* TOKEN_KEY_PRIV_FILE = "/tmp/key.priv";
inline constexpr const char* TOKEN_KEY_PUB_FILE = "/tmp/key.pub";
inline constexpr const char* TOKEN_IV_FILE = "/tmp/iv.bin";
inline constexpr const char* TOKEN_ENC_FILE = "/tmp/enc.bin";

std::string find_tpm2_token_json(const std::string& device);
Tpm2TokenFields parse_tpm2_token(const std::string& json);
bool add_tpm2_token(const std::string& device, const std::string& json);
