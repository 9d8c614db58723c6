#pragma once
#include <string>

#include <libcryptsetup.h>

#include "owned.h"

// The owner of a libcryptsetup context.
using CryptContext = CHandle<crypt_device, crypt_free>;

// Frees the context held, then initialises one for the device at path: crypt_init's result.
int init_crypt_context(CryptContext& context, const std::string& path);

// Loads the device's LUKS2 header into the context: crypt_load's result.
int load_luks2_header(const CryptContext& context);
