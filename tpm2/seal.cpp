#include "seal.h"

#include <initializer_list>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include <libcryptsetup.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <tss2/tss2_tpm2_types.h>

#include "alg_query.h"
#include "base64.h"
#include "fd_stream.h"
#include "policy.h"
#include "process.h"
#include "safe_file.h"
#include "token.h"
#include "work_files.h"

namespace {

constexpr const char* MSG_NOT_NUMBERS = "failed to stoi: keyslot_number: {}, pcr_mumber {}";
constexpr const char* MSG_KEYSLOT_RANGE = "keyslot_number out of range: {}";
constexpr const char* MSG_WRONG_PIN_FLAG = "wrong pin: {}";
constexpr const char* RANDOM_SOURCE = "/dev/urandom";
constexpr std::size_t IV_SIZE = 16;
constexpr mode_t SECRET_MODE = 0600;
constexpr mode_t IV_MODE = 0644;

// The passphrase in clear lives in /tmp only while the tools need it: removed on every way out.
class SecretFileGuard {
public:
    SecretFileGuard() = default;
    ~SecretFileGuard() { unlink(SECRET_FILE); }
    SecretFileGuard(const SecretFileGuard&) = delete;
    SecretFileGuard& operator=(const SecretFileGuard&) = delete;
};

// One step: the files it only writes are cleared first (see clear_work_files); the tool inherits
// our streams; a failure of any kind ends the sealing.
bool step(const std::string& program, const std::vector<std::string>& args,
          std::initializer_list<const char*> outputs = {}) {
    return clear_work_files(outputs) && run_program(program, args);
}

bool logged_step(const std::string& program, const std::vector<std::string>& args,
                 std::initializer_list<const char*> outputs) {
    spdlog::info("{}", command_text(program, args));
    return step(program, args, outputs);
}

// The initialisation vector: sixteen bytes of the kernel's random source, written as a new file.
bool write_iv() {
    InputFile random(RANDOM_SOURCE);
    std::string iv(IV_SIZE, '\0');
    return random.read(iv.data(), static_cast<std::streamsize>(iv.size())) &&
           replace_file(TOKEN_IV_FILE, iv, IV_MODE);
}

// The encoded file, or "" when it cannot be read.
std::string encode_file(const std::string& path) {
    InputFile in(path);
    if (!in) {
        return "";
    }
    std::ostringstream out;
    base64_encode_stream(in, out);
    return out.str();
}

// The initialisation vector and the fifteen tool steps; false at the first that fails. The last
// list of a step names the files it only writes (see clear_work_files).
bool run_tools(const SealRequest& r, const Tpm2Policy& policy) {
    if (!write_iv()) return false;
    const std::string selection = pcr_selection(policy);
    const bool password_policy = policy_holds_password(policy, r.password);
    const auto options = session_options(policy);
    if (!logged_step("tpm2_startauthsession", options, {SESSION_FILE})) return false;
    if (!step("tpm2_pcrread", {selection, "-o", PCR_VALUES_FILE}, {PCR_VALUES_FILE})) return false;
    if (!step("tpm2_policypcr",
              {"-S", SESSION_FILE, "-l", selection, "-L", POLICY_FILE, "-f", PCR_VALUES_FILE}, {POLICY_FILE}))
        return false;
    if (password_policy &&
        !step("tpm2_policypassword", {"-S", SESSION_FILE, "-L", POLICY_FILE}, {POLICY_FILE}))
        return false;
    if (!step("tpm2_flushcontext", {SESSION_FILE})) return false;
    if (!step("tpm2_createprimary", create_primary_args(policy), {PRIMARY_CONTEXT_FILE})) return false;

    // SM4 where the TPM offers it as a block cipher, else AES (also when the query fails).
    const std::string symmetric = tpm2_alg_supported("sm4", TPMA_ALGORITHM_SYMMETRIC) == 0 ? "sm4" : "aes";
    std::vector<std::string> create = {"-g", r.pcr_bank, "-G", symmetric, "-u", TOKEN_KEY_PUB_FILE,
                                       "-r", TOKEN_KEY_PRIV_FILE, "-C", PRIMARY_CONTEXT_FILE, "-L", POLICY_FILE};
    spdlog::info("{}", command_text("tpm2_create", create));  // logged before the password joins it
    if (!r.password.empty()) {
        create.insert(create.end(), {"-p", r.password});
    }
    if (!step("tpm2_create", create, {TOKEN_KEY_PUB_FILE, TOKEN_KEY_PRIV_FILE})) return false;

    if (!step("tpm2_flushcontext", {"-t"})) return false;
    if (!step("tpm2_load",
              {"-C", PRIMARY_CONTEXT_FILE, "-u", TOKEN_KEY_PUB_FILE, "-r", TOKEN_KEY_PRIV_FILE, "-n", KEY_NAME_FILE,
               "-c", SEALING_KEY_CONTEXT_FILE},
              {KEY_NAME_FILE, SEALING_KEY_CONTEXT_FILE}))
        return false;
    std::vector<std::string> policy_session = {"--policy-session"};
    policy_session.insert(policy_session.end(), options.begin(), options.end());
    if (!logged_step("tpm2_startauthsession", policy_session, {SESSION_FILE})) return false;
    if (!step("tpm2_pcrread", {selection, "-o", PCR_VALUES_FILE}, {PCR_VALUES_FILE})) return false;
    // The saved session is read and updated in place here: it stays.
    if (!step("tpm2_policypcr", {"-S", SESSION_FILE, "-l", selection, "-f", PCR_VALUES_FILE})) return false;
    if (password_policy &&
        !step("tpm2_policypassword", {"-S", SESSION_FILE, "-L", POLICY_FILE}, {POLICY_FILE}))
        return false;
    const std::string authorisation = session_authorisation(r.password);
    if (!step("tpm2_encryptdecrypt",
              {"-Q", "--iv", TOKEN_IV_FILE, "-c", SEALING_KEY_CONTEXT_FILE, "-o", CIPHERTEXT_FILE, SECRET_FILE, "-p",
               authorisation},
              {CIPHERTEXT_FILE}))
        return false;
    return step("tpm2_flushcontext", {SESSION_FILE});
}

std::string build_token(const SealRequest& r, int keyslot) {
    const std::string iv = encode_file(TOKEN_IV_FILE);
    const std::string priv = encode_file(TOKEN_KEY_PRIV_FILE);
    const std::string pub = encode_file(TOKEN_KEY_PUB_FILE);
    const std::string enc = encode_file(CIPHERTEXT_FILE);
    if (iv.empty() || priv.empty() || pub.empty() || enc.empty()) {
        return "";
    }
    // nlohmann::json keeps object keys in ascending byte order and dump() writes it compact.
    nlohmann::json token = {
        {TOKEN_FIELD_TYPE, TPM2_TOKEN_TYPE},
        {TOKEN_FIELD_KEYSLOTS, nlohmann::json::array({std::to_string(keyslot)})},
        {TOKEN_FIELD_KEY_PRIV, priv},
        {TOKEN_FIELD_KEY_PUB, pub},
        {TOKEN_FIELD_IV, iv},
        {TOKEN_FIELD_ENC, enc},
        {TOKEN_FIELD_PRIMARY_KEY_ALG, r.primary_key_alg},
        {TOKEN_FIELD_PRIMARY_HASH_ALG, r.primary_hash_alg},
        {TOKEN_FIELD_SESSION_KEY_ALG, r.session_key_alg},
        {TOKEN_FIELD_SESSION_HASH_ALG, r.session_hash_alg},
        {TOKEN_FIELD_PIN, r.pin_flag},
        {TOKEN_FIELD_PCR, r.pcr_list},
        {TOKEN_FIELD_PCR_BANK, r.pcr_bank},
    };
    try {
        return token.dump();
    } catch (const nlohmann::json::exception&) {
        return "";  // a field that is not valid UTF-8
    }
}

}  // namespace

std::string seal_secret_to_token(const SealRequest& r) {
    int keyslot = 0;
    try {
        keyslot = std::stoi(r.keyslot_number);
        (void)std::stoi(r.pcr_list);  // needs a leading number; the list itself goes on unchanged
    } catch (const std::exception&) {
        spdlog::error(MSG_NOT_NUMBERS, r.keyslot_number, r.pcr_list);
        return "";
    }
    if (keyslot < 0 || keyslot >= crypt_keyslot_max(CRYPT_LUKS2)) {
        spdlog::error(MSG_KEYSLOT_RANGE, keyslot);
        return "";
    }
    if (r.pin_flag != "0" && r.pin_flag != "1") {
        spdlog::error(MSG_WRONG_PIN_FLAG, r.pin_flag);
        return "";
    }
    // The passphrase in clear: owner-only, never written through a link planted in /tmp.
    const SecretFileGuard secret_file;
    if (!replace_file(SECRET_FILE, r.secret, SECRET_MODE)) {
        return "";
    }
    if (!run_tools(r, policy_of(r))) {
        return "";
    }
    return build_token(r, keyslot);
}
