#pragma once
#include <string>

#include "policy.h"

struct SealRequest {
    std::string keyslot_number;
    Tpm2Policy policy;
    std::string password;
    std::string secret;
    std::string pin_flag;
};

// Seals request.secret under the PCR (and, with a password, PIN) policy and returns the text of
// a "brix-tpm2" token that carries it, or "" on any failure.
std::string seal_secret_to_token(const SealRequest& request);
