#include "unseal.h"

#include <initializer_list>
#include <vector>

#include <spdlog/spdlog.h>

#include "policy.h"
#include "process.h"
#include "work_files.h"

namespace {

constexpr const char* STARTAUTHSESSION = "tpm2_startauthsession";
constexpr const char* POLICYPCR = "tpm2_policypcr";
constexpr const char* POLICYPASSWORD = "tpm2_policypassword";
constexpr const char* CREATEPRIMARY = "tpm2_createprimary";
constexpr const char* LOAD = "tpm2_load";
constexpr const char* ENCRYPTDECRYPT = "tpm2_encryptdecrypt";
constexpr const char* FLUSHCONTEXT = "tpm2_flushcontext";

// Runs one tool along PATH with its output thrown away: the agent's standard output carries the
// passphrase, so nothing a tool prints may land there. The files the step only writes are cleared
// before it runs (see clear_work_files); one that cannot be cleared fails the step.
bool run_step(const std::string& program, const std::vector<std::string>& args,
              std::initializer_list<const char*> outputs = {}) {
    spdlog::info("{}", command_text(program, args));
    return clear_work_files(outputs) &&
           run_child(ChildRequest{program, args, std::nullopt, ChildOutput::discard}).succeeded();
}

// Starts the policy session and binds it to the PCRs, and to a password where the key's policy
// holds one.
bool start_policy_session(const Tpm2Policy& policy, const std::string& pin) {
    std::vector<std::string> start_session{"--policy-session"};
    const auto options = session_options(policy);
    start_session.insert(start_session.end(), options.begin(), options.end());
    if (!run_step(STARTAUTHSESSION, start_session, {SESSION_FILE})) {
        return false;
    }

    // The saved session is read and updated in place here: it stays.
    if (!run_step(POLICYPCR, {"-S", SESSION_FILE, "-l", pcr_selection(policy)})) {
        return false;
    }

    if (policy_holds_password(policy, pin)) {
        return run_step(POLICYPASSWORD, {"-S", SESSION_FILE, "-L", POLICY_FILE}, {POLICY_FILE});
    }
    return true;
}

// Loads the sealed key under a primary key made anew from the owner hierarchy.
bool load_sealed_key(const UnsealRequest& request, const Tpm2Policy& policy) {
    return run_step(CREATEPRIMARY, create_primary_args(policy), {PRIMARY_CONTEXT_FILE}) &&
           run_step(LOAD,
                    {"-C", PRIMARY_CONTEXT_FILE, "-u", request.public_file, "-r", request.private_file, "-n",
                     KEY_NAME_FILE, "-c", UNSEALING_KEY_CONTEXT_FILE},
                    {KEY_NAME_FILE, UNSEALING_KEY_CONTEXT_FILE});
}

// Decrypts the ciphertext with the loaded key under the session.
bool decrypt_passphrase(const UnsealRequest& request, std::string& plaintext) {
    // The authorisation argument carries the PIN, so this step is logged by its name alone.
    const std::string auth = session_authorisation(request.pin);
    spdlog::info("{}", ENCRYPTDECRYPT);
    const ChildResult decrypt = run_child(ChildRequest{
        ENCRYPTDECRYPT,
        {"-Q", "--iv", request.iv_file, "-c", UNSEALING_KEY_CONTEXT_FILE, "-d", request.ciphertext_file, "-p", auth},
        std::nullopt,
        ChildOutput::capture});
    if (decrypt.started) {
        // The passphrase is the first line of the decrypted output, without its line feed; every
        // other byte of that line (a carriage return, a NUL) belongs to it.
        plaintext = decrypt.output.substr(0, decrypt.output.find('\n'));
    }
    return decrypt.succeeded();
}

}  // namespace

int unseal_with_tpm2(const UnsealRequest& request, std::string& plaintext) {
    const Tpm2Policy policy = policy_of(request);
    if (!start_policy_session(policy, request.pin) || !load_sealed_key(request, policy) ||
        !decrypt_passphrase(request, plaintext)) {
        return -1;
    }
    // Freeing the session is tidying up: the passphrase is already in hand, so its outcome is moot.
    run_step(FLUSHCONTEXT, {SESSION_FILE});
    return 0;
}
