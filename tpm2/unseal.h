#pragma once
#include <string>

// A plain record of texts, which the unlock agent (from a token's fields and the typed PIN) and the
// legacy disk-key reader fill by name, field by field: the fields keep these names and this order.
// Every field goes to the tools as it is, without a test of its form.
struct UnsealRequest {
    std::string iv_file;
    std::string public_file;
    std::string private_file;
    std::string ciphertext_file;
    std::string primary_key_alg;
    std::string primary_hash_alg;
    std::string pcr_list;
    std::string pcr_bank;
    std::string session_key_alg;
    std::string session_hash_alg;
    std::string pin;
};

// 0 when every step up to the decryption succeeded (plaintext then holds the first line of the
// decrypted output), -1 otherwise.
int unseal_with_tpm2(const UnsealRequest& request, std::string& plaintext);
