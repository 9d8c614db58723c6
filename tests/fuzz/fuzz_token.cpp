// The TPM2 token parser: any token text. An accepted token gives exactly the twelve fields, each
// value matching its pattern and equal to what the token holds, and the four blob work files
// hold what their base64 texts decode to. The work files have fixed paths under /tmp.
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
