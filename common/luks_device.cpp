#include "luks_device.h"

#include <spdlog/spdlog.h>

namespace {

constexpr const char* MSG_INIT_FAILED = "failed to init cd";
constexpr const char* MSG_LOAD_FAILED = "failed to load cd";

}  // namespace

LuksDevice::LuksDevice(const std::string& device_path) : path(device_path) {}

bool LuksDevice::load() {
    if (init_crypt_context(context_, path) != 0) {
        spdlog::error(MSG_INIT_FAILED);
        return false;
    }
    // A context whose header did not load stays in the handle until the handle ends.
    if (load_luks2_header(context_) != 0) {
        spdlog::error(MSG_LOAD_FAILED);
        return false;
    }
    return true;
}

crypt_device* LuksDevice::handle() const {
    return context_.get();
}
