#pragma once
#include <string>

// A plain record of texts. An enrolling tool fills it by name, field by field, so the fields keep
// these names and this order.
struct SealRequest {
    std::string keyslot_number;
    std::string primary_key_alg;
    std::string primary_hash_alg;
    std::string pcr_list;
    std::string pcr_bank;
    std::string session_key_alg;
    std::string session_hash_alg;
    std::string password;
    std::string secret;
    std::string pin_flag;
};

// Seals request.secret under the PCR (and, with a password, PIN) policy and returns the text of
// a "brix-tpm2" token that carries it, or "" on any failure.
std::string seal_secret_to_token(const SealRequest& request);
