#include "crypt_context.h"

int init_crypt_context(CryptContext& context, const std::string& path) {
    // The context held goes first, so a second initialisation cannot leak it.
    context.reset();
    return crypt_init(out_param(context), path.c_str());
}

int load_luks2_header(const CryptContext& context) {
    return crypt_load(context.get(), CRYPT_LUKS2, nullptr);
}
