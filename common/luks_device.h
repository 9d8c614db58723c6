#pragma once
#include <string>

struct crypt_device;

class LuksDevice {
public:
    explicit LuksDevice(const std::string& path);
    ~LuksDevice();
    LuksDevice(const LuksDevice&) = delete;
    LuksDevice& operator=(const LuksDevice&) = delete;

    bool load();
    crypt_device* handle() const;

    std::string path;
    crypt_device* cd = nullptr;
};
