#include "state_files.h"

#include "safe_file.h"

void write_crypt_mode(UnlockMode mode) {
    const char* word = "";
    switch (mode) {
        case UNLOCK_PASSWORD: word = "pin"; break;
        case UNLOCK_TPM: word = "tpm"; break;
        case UNLOCK_TPM_PIN: word = "tpm-pin"; break;
        default: break;
    }
    // A mode file that cannot be written is passed over: nothing in the system reads it back.
    replace_file(CRYPT_MODE_FILE, word, 0644);
}
