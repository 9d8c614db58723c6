// vm-enrol DEVICE KEYSLOT PCRS SECRET [PIN]
//
// Test-only enrolment in the VM guest: seals SECRET (the passphrase of KEYSLOT on DEVICE) under
// the sha256 PCRs PCRS of the guest's TPM, with PIN when one is given, and stores the token in
// the volume's LUKS2 header. Exit 0 when the token is stored.
#include <cstdio>
#include <string>

#include "seal.h"
#include "token.h"

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: vm-enrol DEVICE KEYSLOT PCRS SECRET [PIN]\n");
        return 2;
    }
    const std::string device = argv[1];
    SealRequest request;
    request.keyslot_number = argv[2];
    request.primary_key_alg = "rsa";
    request.primary_hash_alg = "sha256";
    request.pcr_list = argv[3];
    request.pcr_bank = "sha256";
    request.session_key_alg = "aes";
    request.session_hash_alg = "sha256";
    request.secret = argv[4];
    request.password = argc == 6 ? argv[5] : "";
    request.pin_flag = request.password.empty() ? "0" : "1";

    const std::string token = seal_secret_to_token(request);
    if (token.empty()) {
        std::fprintf(stderr, "vm-enrol: sealing failed\n");
        return 1;
    }
    if (!add_tpm2_token(device, token)) {
        std::fprintf(stderr, "vm-enrol: storing the token on %s failed\n", device.c_str());
        return 1;
    }
    return 0;
}
