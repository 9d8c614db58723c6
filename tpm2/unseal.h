#pragma once
#include <string>

#include "policy.h"

struct UnsealRequest {
    std::string iv_file;
    std::string public_file;
    std::string private_file;
    std::string ciphertext_file;
    Tpm2Policy policy;
    std::string pin;
};

// 0 when every step up to the decryption succeeded (plaintext then holds the first line of the
// decrypted output), -1 otherwise.
int unseal_with_tpm2(const UnsealRequest& request, std::string& plaintext);
