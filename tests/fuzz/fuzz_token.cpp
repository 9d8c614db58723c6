// The TPM2 token parser: any token text. A token is accepted exactly when every field the parser
// reads matches its pattern (see acceptable below). An accepted token gives exactly the twelve
// fields, each value matching its pattern and equal to what the token holds, and the four blob
// work files hold what their base64 texts decode to. The work files have fixed paths under /tmp.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base64.h"
#include "fuzz_support.h"
#include "token.h"

namespace {

bool decimal(const std::string& v) { return !v.empty() && fuzz::all_of_class(v, fuzz::is_digit); }
bool alg_name(const std::string& v) { return !v.empty() && fuzz::all_of_class(v, fuzz::is_alg_char); }
bool pcr_list(const std::string& v) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = v.find(',', start);
        if (!decimal(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start))) {
            return false;
        }
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

bool string_matching(const nlohmann::json& token, const char* key, bool (*pattern)(const std::string&)) {
    return token.contains(key) && token[key].is_string() && pattern(token[key].get<std::string>());
}
bool any_text(const std::string&) { return true; }

// Whether the token must be accepted: a JSON object of our type with one keyslot, a decimal
// number as a text in an array of texts; algorithm names, the PIN flag, the PCR list and the PCR
// bank as texts of their patterns; the four blobs as texts (any text decodes). Each session
// algorithm may be empty or not a text; a missing one ends the reading of the session algorithms.
bool acceptable(const std::string& text) {
    const nlohmann::json token = nlohmann::json::parse(text, nullptr, false);
    if (token.is_discarded() || !token.is_object() || !string_matching(token, "type", [](const std::string& v) {
            return v == TPM2_TOKEN_TYPE;
        })) {
        return false;
    }
    const nlohmann::json keyslots = token.value("keyslots", nlohmann::json());
    if (!keyslots.is_array() || keyslots.size() != 1 || !keyslots[0].is_string() ||
        !decimal(keyslots[0].get<std::string>())) {
        return false;
    }
    for (const char* key : {"primary-key-alg", "primary-hash-alg", "pcr-bank"}) {
        if (!string_matching(token, key, alg_name)) {
            return false;
        }
    }
    for (const char* key : {"kek-priv", "kek-pub", "iv", "enc"}) {
        if (!string_matching(token, key, any_text)) {
            return false;
        }
    }
    if (!string_matching(token, "pin", decimal) || !string_matching(token, "pcr", pcr_list)) {
        return false;
    }
    for (const char* key : {"session-key-alg", "session-hash-alg"}) {
        if (!token.contains(key)) {
            break;
        }
        if (string_matching(token, key, [](const std::string& v) { return !v.empty() && !alg_name(v); })) {
            return false;
        }
    }
    return true;
}

const char* const FIELD_NAMES[] = {"keyslot", "primary-key-alg", "primary-hash-alg", "kek-priv", "kek-pub", "iv",
                                   "enc", "pin", "pcr", "pcr-bank", "session-key-alg", "session-hash-alg"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::private_mounts({"/tmp"}, *argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz::as_text(data, size);
    const auto log = fuzz::capture_log();
    const Tpm2TokenFields fields = parse_tpm2_token(text);
    fuzz::check(fields.empty() != acceptable(text), fields.empty() ? "a token of sound fields is accepted"
                                                                   : "a token with a field out of pattern is refused");
    if (fields.empty()) {
        return 0;
    }
    fuzz::check(fields.size() == 12, "twelve fields", std::to_string(fields.size()));
    for (const char* name : FIELD_NAMES) {
        fuzz::check(fields.count(name) == 1, "field present", name);
    }
    // Only a JSON object of the right type can have been accepted.
    const nlohmann::json token = nlohmann::json::parse(text, nullptr, false);
    fuzz::check(token.is_object() && token.value("type", nlohmann::json()) == TPM2_TOKEN_TYPE, "token type");
    fuzz::check(token.at("keyslots").is_array() && token.at("keyslots").size() == 1 &&
                    token.at("keyslots").at(0) == fields.at("keyslot"),
                "the one keyslot");

    fuzz::check(decimal(fields.at("keyslot")), "keyslot", fields.at("keyslot"));
    fuzz::check(decimal(fields.at("pin")), "pin", fields.at("pin"));
    fuzz::check(pcr_list(fields.at("pcr")), "pcr", fields.at("pcr"));
    for (const char* name : {"primary-key-alg", "primary-hash-alg", "pcr-bank"}) {
        fuzz::check(alg_name(fields.at(name)), name, fields.at(name));
    }
    for (const char* name : {"primary-key-alg", "primary-hash-alg", "pcr-bank", "pin", "pcr"}) {
        fuzz::check(token.at(name) == fields.at(name), "value as the token holds it", name);
    }
    for (const char* name : {"session-key-alg", "session-hash-alg"}) {
        const std::string& value = fields.at(name);
        fuzz::check(value.empty() || alg_name(value), name, value);
        fuzz::check(value.empty() || token.at(name) == value, "value as the token holds it", name);
    }
    const std::pair<const char*, const char*> blobs[] = {
        {"kek-priv", TOKEN_KEY_PRIV_FILE}, {"kek-pub", TOKEN_KEY_PUB_FILE}, {"iv", TOKEN_IV_FILE}, {"enc", TOKEN_ENC_FILE}};
    for (const auto& [name, file] : blobs) {
        fuzz::check(fields.at(name) == file, "blob field names its work file", name);
        fuzz::check(fuzz::read_whole(file) == base64_decode(token.at(name).get<std::string>()), "blob decoded", name);
    }
    return 0;
}
