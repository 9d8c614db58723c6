/*
 * Builds the tool arguments shared by sealing and unsealing from one Tpm2Policy view, copied out
 * of either request.
 */
#include "policy.h"

#include "seal.h"
#include "unseal.h"
#include "work_files.h"

namespace {

// Both requests name their policy fields alike.
template <typename Request>
Tpm2Policy gather(const Request& r) {
    // The braces fill Tpm2Policy by position, so this order must match its field order.
    return {r.primary_key_alg, r.primary_hash_alg, r.pcr_list, r.pcr_bank, r.session_key_alg, r.session_hash_alg};
}

}  // namespace

Tpm2Policy policy_of(const SealRequest& request) {
    return gather(request);
}

Tpm2Policy policy_of(const UnsealRequest& request) {
    return gather(request);
}

// For example, bank sha256 and list 7,8 give "sha256:7,8".
std::string pcr_selection(const Tpm2Policy& policy) {
    return policy.pcr_bank + ":" + policy.pcr_list;
}

bool policy_holds_password(const Tpm2Policy& policy, const std::string& password) {
    // An empty session_key_alg alone turns the password policy on, even when the password is
    // empty.
    return policy.session_key_alg.empty() || !password.empty();
}

std::vector<std::string> create_primary_args(const Tpm2Policy& policy) {
    return {"-C", "o", "-g", policy.primary_hash_alg, "-G", policy.primary_key_alg, "-c", PRIMARY_CONTEXT_FILE};
}
