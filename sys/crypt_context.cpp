#include "crypt_context.h"

#include <libcryptsetup.h>

int CryptContext::init(const std::string& path) {
    reset();
    return crypt_init(&cd_, path.c_str());
}

int CryptContext::load_luks2() {
    return crypt_load(cd_, CRYPT_LUKS2, nullptr);
}

void CryptContext::reset() {
    if (cd_ != nullptr) {
        crypt_free(std::exchange(cd_, nullptr));
    }
}
