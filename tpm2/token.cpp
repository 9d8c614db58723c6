#include "token.h"

#include <initializer_list>
#include <optional>
#include <sstream>

#include <libcryptsetup.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "base64.h"
#include "crypt_context.h"
#include "fd_stream.h"
#include "owned.h"
#include "safe_file.h"

namespace {

using nlohmann::json;

// Whole-text patterns of the token's values.
constexpr const char* DECIMAL_PATTERN = R"(^\d+$)";
constexpr const char* ALG_NAME_PATTERN = R"(^[A-Za-z0-9_]+$)";
constexpr const char* PCR_LIST_PATTERN = R"(^\d+(,\d+)*$)";

constexpr const char* MSG_JSON_ERROR = "error: {}";

// The four blobs in the order they are decoded, each with its work file.
struct Blob {
    const char* key;
    const char* file;
};
constexpr Blob BLOBS[] = {
    {TOKEN_FIELD_KEY_PRIV, TOKEN_KEY_PRIV_FILE},
    {TOKEN_FIELD_KEY_PUB, TOKEN_KEY_PUB_FILE},
    {TOKEN_FIELD_IV, TOKEN_IV_FILE},
    {TOKEN_FIELD_ENC, TOKEN_ENC_FILE},
};

// A context with the device's LUKS2 header loaded, or none. A context whose header did not
// load is freed here.
CryptContext load_luks2(const std::string& device) {
    CryptContext context;
    if (init_crypt_context(context, device) != 0 || load_luks2_header(context) != 0) {
        context.reset();
    }
    return context;
}

// Decodes a blob into its work file. The work files live in /tmp, where anyone can plant a link
// or a file of their own under these names before this root process writes them: whatever
// stands at the path is removed and the file is made anew (see create_new_file).
bool decode_into_work_file(const std::string& text, const char* path) {
    UniqueFd fd = create_new_file(path, UMASK_DECIDES_MODE);
    if (!fd.valid()) {
        return false;
    }
    FdWriteBuf buffer(fd.get());
    std::ostream out(&buffer);
    std::istringstream in(text);
    const bool decoded = base64_decode_stream(in, out);
    // Both must hold: a write error can first show at close.
    return fd.close_and_check() && decoded;
}

// The value of key when the token holds it as a JSON string.
std::optional<std::string> string_value(const json& token, const char* key) {
    const auto it = token.find(key);
    if (it == token.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// The value of key when the token holds it as a JSON string that matches pattern as a whole.
std::optional<std::string> matching_value(const json& token, const char* key, const RE2& pattern) {
    std::optional<std::string> value = string_value(token, key);
    if (value && !RE2::FullMatch(*value, pattern)) {
        value.reset();
    }
    return value;
}

// The token's one keyslot: "keyslots" must be an array of strings that holds exactly one decimal
// number.
std::optional<std::string> single_keyslot(const json& token, const RE2& decimal) {
    const auto keyslots = token.find(TOKEN_FIELD_KEYSLOTS);
    if (keyslots == token.end() || !keyslots->is_array()) {
        return std::nullopt;
    }
    for (const json& element : *keyslots) {
        if (!element.is_string()) {
            return std::nullopt;
        }
    }
    if (keyslots->size() != 1) {
        return std::nullopt;
    }
    std::string keyslot = keyslots->front().get<std::string>();
    if (!RE2::FullMatch(keyslot, decimal)) {
        return std::nullopt;
    }
    return keyslot;
}

// Copies each key's string value into fields, in the order given; false at the first key that
// is missing or does not match its pattern as a whole.
bool copy_matching(const json& token, std::initializer_list<std::pair<const char*, const RE2*>> keys,
                   Tpm2TokenFields& fields) {
    for (const auto& [key, pattern] : keys) {
        const std::optional<std::string> value = matching_value(token, key, *pattern);
        if (!value) {
            return false;
        }
        fields[key] = *value;
    }
    return true;
}

// Decodes the four blobs into their work files; a field then names the file. False at the first
// blob that is missing or does not decode.
bool decode_blobs(const json& token, Tpm2TokenFields& fields) {
    for (const Blob& blob : BLOBS) {
        const std::optional<std::string> value = string_value(token, blob.key);
        if (!value || !decode_into_work_file(*value, blob.file)) {
            return false;
        }
        fields[blob.key] = blob.file;
    }
    return true;
}

// The session algorithms are optional: an empty or non-string value means the session starts
// without that option. A token without one of the keys is still usable; the missing key ends
// the reading here and is logged, and what was not read stays empty. False only for a name that
// is not an algorithm's.
bool read_session_algs(const json& token, const RE2& alg_name, Tpm2TokenFields& fields) {
    fields[TOKEN_FIELD_SESSION_KEY_ALG] = "";
    fields[TOKEN_FIELD_SESSION_HASH_ALG] = "";
    try {
        for (const char* key : {TOKEN_FIELD_SESSION_KEY_ALG, TOKEN_FIELD_SESSION_HASH_ALG}) {
            const json& value = token.at(key);
            if (!value.is_string()) {
                continue;
            }
            const std::string name = value.get<std::string>();
            if (!name.empty() && !RE2::FullMatch(name, alg_name)) {
                return false;
            }
            fields[key] = name;
        }
    } catch (const json::exception& e) {
        spdlog::error(MSG_JSON_ERROR, e.what());
    }
    return true;
}

Tpm2TokenFields parse_fields(const std::string& text) {
    // RE2 matches in time linear in the text and without recursion: a backtracking matcher
    // that recurses once per character overflows the stack on a value of some ten thousand
    // characters, which a header can hold.
    const RE2 decimal(DECIMAL_PATTERN);
    const RE2 alg_name(ALG_NAME_PATTERN);
    const RE2 pcr_list(PCR_LIST_PATTERN);

    const json token = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (token.is_discarded() || !token.is_object() ||
        string_value(token, TOKEN_FIELD_TYPE) != std::optional<std::string>(TPM2_TOKEN_TYPE)) {
        return {};
    }
    const std::optional<std::string> keyslot = single_keyslot(token, decimal);
    if (!keyslot) {
        return {};
    }
    Tpm2TokenFields fields;
    fields[TOKEN_FIELD_KEYSLOT] = *keyslot;
    // In this order: the work files are written only for a token whose head is sound.
    if (!copy_matching(token, {{TOKEN_FIELD_PRIMARY_KEY_ALG, &alg_name}, {TOKEN_FIELD_PRIMARY_HASH_ALG, &alg_name}},
                       fields) ||
        !decode_blobs(token, fields) ||
        !copy_matching(token,
                       {{TOKEN_FIELD_PIN, &decimal}, {TOKEN_FIELD_PCR, &pcr_list}, {TOKEN_FIELD_PCR_BANK, &alg_name}},
                       fields) ||
        !read_session_algs(token, alg_name, fields)) {
        return {};
    }
    return fields;
}

}  // namespace

std::string find_tpm2_token_json(const std::string& device) {
    const CryptContext context = load_luks2(device);
    if (!context) {
        return "";
    }
    for (int id = 0; id < LUKS2_TOKEN_SLOTS; ++id) {
        const char* json_text = nullptr;
        if (crypt_token_json_get(context.get(), id, &json_text) < 0 || json_text == nullptr) {
            continue;
        }
        // The text belongs to the context: copy it before the context is freed. Any token that
        // mentions the type is taken; the parser decides whether it is one of ours.
        std::string text(json_text);
        if (text.find(TPM2_TOKEN_TYPE) != std::string::npos) {
            return text;
        }
    }
    return "";
}

Tpm2TokenFields parse_tpm2_token(const std::string& json_text) {
    try {
        return parse_fields(json_text);
    } catch (const std::exception&) {
        return {};
    }
}

bool add_tpm2_token(const std::string& device, const std::string& json_text) {
    const CryptContext context = load_luks2(device);
    if (!context) {
        return false;
    }
    for (int id = 0; id < LUKS2_TOKEN_SLOTS; ++id) {
        const char* existing = nullptr;
        if (crypt_token_json_get(context.get(), id, &existing) < 0) {
            return crypt_token_json_set(context.get(), id, json_text.c_str()) >= 0;
        }
    }
    return false;
}
