#include "luks_device.h"

#include <libcryptsetup.h>
#include <spdlog/spdlog.h>

namespace {

constexpr const char* INIT_FAILED_MESSAGE = "failed to init cd";
constexpr const char* LOAD_FAILED_MESSAGE = "failed to load cd";

}  // namespace

LuksDevice::LuksDevice(const std::string& device_path) : path(device_path) {}

LuksDevice::~LuksDevice() {
    if (cd != nullptr) {
        crypt_free(cd);
    }
}

bool LuksDevice::load() {
    if (crypt_init(&cd, path.c_str()) != 0) {
        spdlog::error(INIT_FAILED_MESSAGE);
        return false;
    }
    // A context whose header did not load stays in the handle: the destructor frees it.
    if (crypt_load(cd, CRYPT_LUKS2, nullptr) != 0) {
        spdlog::error(LOAD_FAILED_MESSAGE);
        return false;
    }
    return true;
}

crypt_device* LuksDevice::handle() const {
    return cd;
}
