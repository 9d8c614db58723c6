#include "luks_status.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "process.h"

// Device offsets are unsigned 64-bit counts; every seek must be able to carry them.
static_assert(sizeof(off_t) >= 8, "a 64-bit off_t is needed for device offsets");

namespace {

constexpr const char* CRYPTSETUP_PROGRAM = "/sbin/cryptsetup";
// The LUKS2 binary header takes the first 4096 bytes; its JSON metadata follows.
constexpr std::uint64_t LUKS2_JSON_OFFSET = 4096;
constexpr std::size_t READ_CHUNK = 65536;

constexpr const char* MSG_STATUS_FAILED = "failed to get luks status: {}";
constexpr const char* MSG_OPEN_FAILED = "failed to open luks2 device {}";
constexpr const char* MSG_SEEK_FAILED = "failed to seek device {}";

// What the segments (those without "flags") and the reencrypt keyslot say about the device.
// Only 0 and 1 let an interrupted encryption start be rolled back.
LuksReencryptStatus classify(const std::string& mode, bool linear, bool crypt) {
    if (mode == "encrypt") {
        if (!linear) {
            return 0;
        }
        return crypt ? 2 : 1;
    }
    if (mode == "decrypt") {
        if (linear && crypt) {
            return 5;
        }
        if (crypt) {
            return 4;
        }
        return linear ? 6 : 0;
    }
    if (mode.empty()) {
        if (linear == crypt) {
            return 0;
        }
        return crypt ? 3 : 6;
    }
    return 0;
}

// Reads the members the status depends on. Throws the JSON reader's exceptions for a text that
// is not JSON, a member that is missing or a value of the wrong kind.
LuksReencryptStatus status_of_metadata(const std::string& text) {
    const nlohmann::json metadata = nlohmann::json::parse(text);
    bool linear = false;
    bool crypt = false;
    // The object's members come in ascending order of their keys (the reader keeps them sorted).
    for (const auto& [key, segment] : metadata.at("segments").get_ref<const nlohmann::json::object_t&>()) {
        const std::string type = segment.at("type").get<std::string>();
        if (segment.contains("flags")) {
            continue;
        }
        linear = linear || type == "linear";
        crypt = crypt || type == "crypt";
    }
    std::string mode;
    for (const auto& [key, keyslot] : metadata.at("keyslots").get_ref<const nlohmann::json::object_t&>()) {
        if (keyslot.at("type").get<std::string>() == "reencrypt") {
            mode = keyslot.at("mode").get<std::string>();
            break;
        }
    }
    return classify(mode, linear, crypt);
}

}  // namespace

LuksReencryptStatus get_luks_reencrypt_status(const std::string& device) {
    const std::string text = read_luks2_json(device, 0);
    if (text.empty()) {
        return 0;
    }
    try {
        return status_of_metadata(text);
    } catch (const std::exception& e) {
        spdlog::error(MSG_STATUS_FAILED, e.what());
        return 0;
    }
}

std::string read_luks2_json(const std::string& device, std::uint64_t offset) {
    FILE* file = std::fopen(device.c_str(), "rb");
    if (file == nullptr) {
        spdlog::error(MSG_OPEN_FAILED, device);
        return "";
    }
    // The position is an unsigned 64-bit count; one that wraps or that off_t cannot hold cannot
    // be reached.
    const std::uint64_t position = offset + LUKS2_JSON_OFFSET;
    const bool reachable = position >= offset &&
                           position <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (!reachable || fseeko(file, static_cast<off_t>(position), SEEK_SET) != 0) {
        spdlog::error(MSG_SEEK_FAILED, device);
        std::fclose(file);
        return "";
    }
    std::string text;
    std::string chunk(READ_CHUNK, '\0');
    for (;;) {
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file);
        const void* nul = std::memchr(chunk.data(), '\0', n);
        if (nul != nullptr) {
            text.append(chunk.data(), static_cast<const char*>(nul) - chunk.data());
            break;
        }
        text.append(chunk.data(), n);
        if (n < chunk.size()) {
            break;  // end of the device, or a read error: what arrived is the text
        }
    }
    std::fclose(file);
    return text;
}

int run_cryptsetup_repair(const std::string& device, const std::string& input) {
    ChildRequest request{CRYPTSETUP_PROGRAM, {"repair", "--batch-mode", device}, input + "\n", ChildOutput::inherit};
    const ChildResult result = run_child(request);
    if (!result.exited) {
        // Not started, not waited for, or killed by a signal: never a successful repair.
        return -1;
    }
    return result.exit_status;
}
