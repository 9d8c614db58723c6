#include "seal.h"

#include <cerrno>
#include <fstream>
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
#include "process.h"
#include "safe_file.h"
#include "token.h"

namespace {

constexpr const char* SECRET_FILE = "/tmp/secret.dat";
constexpr const char* IV_FILE = "/tmp/iv.bin";
constexpr const char* SESSION_FILE = "/tmp/session.dat";
constexpr const char* PCR_VALUES_FILE = "/tmp/pcr_val.bin";
constexpr const char* POLICY_FILE = "/tmp/policy.dat";
constexpr const char* PRIMARY_CONTEXT_FILE = "/tmp/primary.ctx";
constexpr const char* KEY_PUB_FILE = "/tmp/key.pub";
constexpr const char* KEY_PRIV_FILE = "/tmp/key.priv";
constexpr const char* KEY_NAME_FILE = "/tmp/key.name";
constexpr const char* KEY_CONTEXT_FILE = "/tmp/aes.ctx";
constexpr const char* CIPHERTEXT_FILE = "/tmp/cipher.out";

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

// The work files have fixed names in a world-writable directory, and the tools open their output
// files following links: whatever stands at an output path goes before the tool writes there, so
// a link planted in advance never carries a tool's output elsewhere. Only a step's pure outputs
// are cleared; a file that the step reads (the saved session that the policy commands update)
// is our own from an earlier step and stays. False when an entry cannot be removed.
bool clear_outputs(std::initializer_list<const char*> outputs) {
    for (const char* path : outputs) {
        if (unlink(path) != 0 && errno != ENOENT) {
            return false;
        }
    }
    return true;
}

// One step: the tool inherits our streams; a failure of any kind ends the sealing.
bool step(const std::string& program, const std::vector<std::string>& args,
          std::initializer_list<const char*> outputs = {}) {
    return clear_outputs(outputs) && run_program(program, args);
}

bool logged_step(const std::string& program, const std::vector<std::string>& args,
                 std::initializer_list<const char*> outputs) {
    spdlog::info("{}", command_text(program, args));
    return step(program, args, outputs);
}

// The initialisation vector: sixteen bytes of the kernel's random source, written as a new file.
bool write_iv() {
    std::ifstream random(RANDOM_SOURCE, std::ios::binary);
    std::string iv(IV_SIZE, '\0');
    return random.read(iv.data(), static_cast<std::streamsize>(iv.size())) && replace_file(IV_FILE, iv, IV_MODE);
}

std::vector<std::string> session_options(const SealRequest& r) {
    std::vector<std::string> options;
    if (!r.session_key_alg.empty()) {
        options.insert(options.end(), {"-G", r.session_key_alg});
    }
    if (!r.session_hash_alg.empty()) {
        options.insert(options.end(), {"-g", r.session_hash_alg});
    }
    options.insert(options.end(), {"-S", SESSION_FILE});
    return options;
}

// The encoded file, or "" when it cannot be read.
std::string encode_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "";
    }
    std::ostringstream out;
    base64_encode_stream(in, out);
    return out.str();
}

// The initialisation vector and the fifteen tool steps; false at the first that fails. The last
// list of a step names the files it writes (see clear_outputs).
bool run_tools(const SealRequest& r, const std::string& selection, bool password_policy) {
    if (!write_iv()) return false;
    if (!logged_step("tpm2_startauthsession", session_options(r), {SESSION_FILE})) return false;
    if (!step("tpm2_pcrread", {selection, "-o", PCR_VALUES_FILE}, {PCR_VALUES_FILE})) return false;
    if (!step("tpm2_policypcr",
              {"-S", SESSION_FILE, "-l", selection, "-L", POLICY_FILE, "-f", PCR_VALUES_FILE}, {POLICY_FILE}))
        return false;
    if (password_policy &&
        !step("tpm2_policypassword", {"-S", SESSION_FILE, "-L", POLICY_FILE}, {POLICY_FILE}))
        return false;
    if (!step("tpm2_flushcontext", {SESSION_FILE})) return false;
    if (!step("tpm2_createprimary",
              {"-C", "o", "-g", r.primary_hash_alg, "-G", r.primary_key_alg, "-c", PRIMARY_CONTEXT_FILE},
              {PRIMARY_CONTEXT_FILE}))
        return false;

    // SM4 where the TPM offers it as a block cipher, else AES (also when the query fails).
    const std::string symmetric = tpm2_alg_supported("sm4", TPMA_ALGORITHM_SYMMETRIC) == 0 ? "sm4" : "aes";
    std::vector<std::string> create = {"-g", r.pcr_bank, "-G", symmetric, "-u", KEY_PUB_FILE, "-r", KEY_PRIV_FILE,
                                       "-C", PRIMARY_CONTEXT_FILE, "-L", POLICY_FILE};
    spdlog::info("{}", command_text("tpm2_create", create));  // logged before the password joins it
    if (!r.password.empty()) {
        create.insert(create.end(), {"-p", r.password});
    }
    if (!step("tpm2_create", create, {KEY_PUB_FILE, KEY_PRIV_FILE})) return false;

    if (!step("tpm2_flushcontext", {"-t"})) return false;
    if (!step("tpm2_load",
              {"-C", PRIMARY_CONTEXT_FILE, "-u", KEY_PUB_FILE, "-r", KEY_PRIV_FILE, "-n", KEY_NAME_FILE, "-c",
               KEY_CONTEXT_FILE},
              {KEY_NAME_FILE, KEY_CONTEXT_FILE}))
        return false;
    std::vector<std::string> policy_session = {"--policy-session"};
    const auto options = session_options(r);
    policy_session.insert(policy_session.end(), options.begin(), options.end());
    if (!logged_step("tpm2_startauthsession", policy_session, {SESSION_FILE})) return false;
    if (!step("tpm2_pcrread", {selection, "-o", PCR_VALUES_FILE}, {PCR_VALUES_FILE})) return false;
    // The saved session is read and updated in place here: it stays.
    if (!step("tpm2_policypcr", {"-S", SESSION_FILE, "-l", selection, "-f", PCR_VALUES_FILE})) return false;
    if (password_policy &&
        !step("tpm2_policypassword", {"-S", SESSION_FILE, "-L", POLICY_FILE}, {POLICY_FILE}))
        return false;
    const std::string session = std::string("session:") + SESSION_FILE;
    const std::string authorisation = r.password.empty() ? session : session + "+" + r.password;
    if (!step("tpm2_encryptdecrypt",
              {"-Q", "--iv", IV_FILE, "-c", KEY_CONTEXT_FILE, "-o", CIPHERTEXT_FILE, SECRET_FILE, "-p", authorisation},
              {CIPHERTEXT_FILE}))
        return false;
    return step("tpm2_flushcontext", {SESSION_FILE});
}

std::string build_token(const SealRequest& r, int keyslot) {
    const std::string iv = encode_file(IV_FILE);
    const std::string priv = encode_file(KEY_PRIV_FILE);
    const std::string pub = encode_file(KEY_PUB_FILE);
    const std::string enc = encode_file(CIPHERTEXT_FILE);
    if (iv.empty() || priv.empty() || pub.empty() || enc.empty()) {
        return "";
    }
    // nlohmann::json keeps object keys in ascending byte order and dump() writes it compact.
    nlohmann::json token = {
        {"type", TPM2_TOKEN_TYPE},
        {"keyslots", nlohmann::json::array({std::to_string(keyslot)})},
        {"kek-priv", priv},
        {"kek-pub", pub},
        {"iv", iv},
        {"enc", enc},
        {"primary-key-alg", r.primary_key_alg},
        {"primary-hash-alg", r.primary_hash_alg},
        {"session-key-alg", r.session_key_alg},
        {"session-hash-alg", r.session_hash_alg},
        {"pin", r.pin_flag},
        {"pcr", r.pcr_list},
        {"pcr-bank", r.pcr_bank},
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
        spdlog::error("failed to stoi: keyslot_number: {}, pcr_mumber {}", r.keyslot_number, r.pcr_list);
        return "";
    }
    if (keyslot < 0 || keyslot >= crypt_keyslot_max(CRYPT_LUKS2)) {
        spdlog::error("keyslot_number out of range: {}", keyslot);
        return "";
    }
    if (r.pin_flag != "0" && r.pin_flag != "1") {
        spdlog::error("wrong pin: {}", r.pin_flag);
        return "";
    }
    // The passphrase in clear: owner-only, never written through a link planted in /tmp.
    const SecretFileGuard secret_file;
    if (!replace_file(SECRET_FILE, r.secret, SECRET_MODE)) {
        return "";
    }
    const std::string selection = r.pcr_bank + ":" + r.pcr_list;
    const bool password_policy = r.session_key_alg.empty() || !r.password.empty();
    if (!run_tools(r, selection, password_policy)) {
        return "";
    }
    return build_token(r, keyslot);
}
