#include "policy.h"

#include "work_files.h"

std::string pcr_selection(const Tpm2Policy& policy) {
    return policy.pcr_bank + ":" + policy.pcr_list;
}

bool policy_holds_password(const Tpm2Policy& policy, const std::string& password) {
    return policy.session_key_alg.empty() || !password.empty();
}

std::vector<std::string> create_primary_args(const Tpm2Policy& policy) {
    return {"-C", "o", "-g", policy.primary_hash_alg, "-G", policy.primary_key_alg, "-c", PRIMARY_CONTEXT_FILE};
}
