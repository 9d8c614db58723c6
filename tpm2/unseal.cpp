#include "unseal.h"

#include <vector>

#include <spdlog/spdlog.h>

#include "process.h"

namespace {

constexpr const char* STARTAUTHSESSION = "tpm2_startauthsession";
constexpr const char* POLICYPCR = "tpm2_policypcr";
constexpr const char* POLICYPASSWORD = "tpm2_policypassword";
constexpr const char* CREATEPRIMARY = "tpm2_createprimary";
constexpr const char* LOAD = "tpm2_load";
constexpr const char* ENCRYPTDECRYPT = "tpm2_encryptdecrypt";
constexpr const char* FLUSHCONTEXT = "tpm2_flushcontext";

constexpr const char* SESSION_FILE = "/tmp/session.dat";
constexpr const char* POLICY_FILE = "/tmp/policy.dat";
constexpr const char* PRIMARY_CONTEXT_FILE = "/tmp/primary.ctx";
constexpr const char* KEY_NAME_FILE = "/tmp/key.name";
constexpr const char* KEY_CONTEXT_FILE = "/tmp/key.ctx";

// The authorisation of the decryption: the policy session, with the PIN appended when there is one.
constexpr const char* SESSION_AUTH = "session:/tmp/session.dat";
constexpr const char* SESSION_AUTH_WITH_PIN = "session:/tmp/session.dat+";

// Runs one tool along PATH with its output thrown away: the agent's standard output carries the
// passphrase, so nothing a tool prints may land there.
bool run_step(const std::string& program, const std::vector<std::string>& args) {
    spdlog::info("{}", command_text(program, args));
    return run_child(ChildRequest{program, args, std::nullopt, ChildOutput::discard}).succeeded();
}

}  // namespace

int unseal_with_tpm2(const UnsealRequest& request, std::string& plaintext) {
    std::vector<std::string> start_session{"--policy-session"};
    if (!request.session_key_alg.empty()) {
        start_session.insert(start_session.end(), {"-G", request.session_key_alg});
    }
    if (!request.session_hash_alg.empty()) {
        start_session.insert(start_session.end(), {"-g", request.session_hash_alg});
    }
    start_session.insert(start_session.end(), {"-S", SESSION_FILE});
    if (!run_step(STARTAUTHSESSION, start_session)) {
        return -1;
    }

    if (!run_step(POLICYPCR, {"-S", SESSION_FILE, "-l", request.pcr_bank + ":" + request.pcr_list})) {
        return -1;
    }

    // The key's policy holds PolicyPassword when the data names no session key algorithm (legacy
    // data among it) or when the key has a PIN; the sealing side bound it by the same rule.
    if (request.session_key_alg.empty() || !request.pin.empty()) {
        if (!run_step(POLICYPASSWORD, {"-S", SESSION_FILE, "-L", POLICY_FILE})) {
            return -1;
        }
    }

    if (!run_step(CREATEPRIMARY, {"-C", "o", "-g", request.primary_hash_alg, "-G", request.primary_key_alg, "-c",
                                  PRIMARY_CONTEXT_FILE})) {
        return -1;
    }

    if (!run_step(LOAD, {"-C", PRIMARY_CONTEXT_FILE, "-u", request.public_file, "-r", request.private_file, "-n",
                         KEY_NAME_FILE, "-c", KEY_CONTEXT_FILE})) {
        return -1;
    }

    // The authorisation argument carries the PIN, so this step is logged by its name alone.
    const std::string auth = request.pin.empty() ? SESSION_AUTH : SESSION_AUTH_WITH_PIN + request.pin;
    spdlog::info("{}", ENCRYPTDECRYPT);
    const ChildResult decrypt = run_child(ChildRequest{
        ENCRYPTDECRYPT,
        {"-Q", "--iv", request.iv_file, "-c", KEY_CONTEXT_FILE, "-d", request.ciphertext_file, "-p", auth},
        std::nullopt,
        ChildOutput::capture});
    if (decrypt.started) {
        // The passphrase is the first line of the decrypted output, without its line feed; every
        // other byte of that line (a carriage return, a NUL) belongs to it.
        plaintext = decrypt.output.substr(0, decrypt.output.find('\n'));
    }
    if (!decrypt.succeeded()) {
        return -1;
    }

    // Freeing the session is tidying up: the passphrase is already in hand, so its outcome is moot.
    run_step(FLUSHCONTEXT, {SESSION_FILE});
    return 0;
}
