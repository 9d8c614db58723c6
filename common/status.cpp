#include "status.h"

#include <filesystem>
#include <string>

#include "safe_file.h"

namespace {

const char* status_text(EncryptStatus code) {
    switch (code) {
        case STATUS_PROCESSING: return "|processing";
        case STATUS_NONE: return "|none";
        case STATUS_INVALID_ENCRYPT_CONFIG: return "|invalid encrypting config";
        case STATUS_INVALID_DECRYPT_CONFIG: return "|invalid decrypting config";
        case STATUS_INVALID_DEVICE_TYPE: return "|invalid device type";
        case STATUS_UNSUPPORTED_DEVICE_TYPE: return "|unsupported device type";
        case STATUS_RESIZE_FAILED: return "|failed to resize";
        case STATUS_INIT_FAILED: return "|failed to initialize";
        case STATUS_INVALID_LUKS_STATUS: return "|invalid luks status";
        default: return nullptr;
    }
}

}  // namespace

void write_encrypt_status(EncryptStatus code) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(STATUS_LOG_DIR, ec);
    if (ec) {
        return;
    }
    fs::remove_all(RESULT_FILE, ec);
    if (ec) {
        return;
    }
    const char* text = status_text(code);
    if (text == nullptr) {
        return;
    }
    // A file that cannot be written is passed over, as the directory that cannot be made is.
    replace_file(RESULT_FILE, std::to_string(code) + text, UMASK_DECIDES_MODE);
}
