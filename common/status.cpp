#include "status.h"

#include <filesystem>
#include <string>

#include <spdlog/spdlog.h>

#include "durable_file.h"

namespace {

// Readers take an old "0|none" for a start that went well: a status that did not land is said.
constexpr const char* MSG_STATUS_NOT_WRITTEN = "failed to write status {} to {}";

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
    const char* text = status_text(code);
    // A code without a text clears the status. A directory at the file's name can take no new
    // content by a rename: it goes first.
    std::error_code absent;  // no status file yet is no failure
    if (!ec && (text == nullptr || fs::is_directory(fs::symlink_status(RESULT_FILE, absent)))) {
        fs::remove_all(RESULT_FILE, ec);
    }
    if (!ec && text == nullptr) {
        return;
    }
    // The fingerprint's syncs that follow would make the status file's entry durable whatever its
    // content: a status that is not on the disk before its entry would read empty after a power cut.
    if (ec || replace_file_durably(RESULT_FILE, std::to_string(code) + text) != Replaced::done) {
        spdlog::error(MSG_STATUS_NOT_WRITTEN, code, RESULT_FILE);
    }
}
