#pragma once
#include <string>
#include <vector>

struct SealRequest;
struct UnsealRequest;

// What a sealed key is bound by, which the unsealing must give again as the sealing gave it: the
// primary key made anew under the owner hierarchy, the PCRs of the policy, and the session's
// algorithms (each of these two empty for the tools' default). The requests carry these as plain
// fields of their own; this view gathers them so that the sealing and the unsealing build the
// policy's tool arguments by one set of rules.
struct Tpm2Policy {
    std::string primary_key_alg;
    std::string primary_hash_alg;
    std::string pcr_list;
    std::string pcr_bank;
    std::string session_key_alg;
    std::string session_hash_alg;
};

// The policy fields of a request.
Tpm2Policy policy_of(const SealRequest& request);
Tpm2Policy policy_of(const UnsealRequest& request);

// The PCR selection of the policy: "bank:list".
std::string pcr_selection(const Tpm2Policy& policy);

// Whether the key's policy holds PolicyPassword besides the PCRs: when the policy names no
// session key algorithm (legacy data among it) or when the key has a password (a PIN). The
// sealing binds it and the unsealing satisfies it by this one rule.
bool policy_holds_password(const Tpm2Policy& policy, const std::string& password);

// The arguments of tpm2_createprimary that make the policy's primary key in the owner hierarchy
// and save its context in PRIMARY_CONTEXT_FILE.
std::vector<std::string> create_primary_args(const Tpm2Policy& policy);
