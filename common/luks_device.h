/*
 * Pairs a device path with a crypt context that load() fills from its LUKS2 header.
 */
#pragma once
#include <string>

#include "crypt_context.h"

struct crypt_device;

class LuksDevice {
public:
    explicit LuksDevice(const std::string& path);

    bool load();
    crypt_device* handle() const;

    std::string path;

private:
    CryptContext context_;
};
