// The LUKS2 metadata reader and the reencryption status: any device content. The text read is
// the content from byte 4096 up to the first NUL, never longer than the JSON area the binary
// header declares (at most 4 MiB less the binary header); the status is one of 0 to 6, and one
// that is not 0 agrees with the mode of the first reencrypt keyslot.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "luks_status.h"

namespace {

constexpr std::uint64_t BINARY_HEADER = 4096;
constexpr std::uint64_t LARGEST_HEADER = 4 << 20;

std::string expected_text(const std::string& content) {
    if (content.size() <= BINARY_HEADER) {
        return "";
    }
    std::uint64_t header_size = 0;
    for (int i = 8; i < 16; ++i) {
        header_size = (header_size << 8) | static_cast<unsigned char>(content[i]);
    }
    if (header_size <= BINARY_HEADER || header_size > LARGEST_HEADER) {
        header_size = LARGEST_HEADER;
    }
    std::string text = content.substr(BINARY_HEADER, header_size - BINARY_HEADER);
    return text.substr(0, text.find('\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content = fuzz::as_text(data, size);
    const auto log = fuzz::capture_log();
    const fuzz::MemFile device(content);

    const std::string text = read_luks2_json(device.path(), 0);
    fuzz::check(text == expected_text(content), "metadata text");

    const int status = get_luks_reencrypt_status(device.path());
    fuzz::check(status >= 0 && status <= 6, "status in range", std::to_string(status));
    if (status == 0) {
        return 0;
    }
    const nlohmann::json metadata = nlohmann::json::parse(text, nullptr, false);
    fuzz::check(!metadata.is_discarded() && metadata.is_object(), "a status other than 0 comes from JSON");
    std::string mode;
    for (const auto& [key, keyslot] : metadata.at("keyslots").items()) {
        if (keyslot.at("type") == "reencrypt") {
            mode = keyslot.at("mode").get<std::string>();
            break;
        }
    }
    const bool consistent = (mode == "encrypt" && (status == 1 || status == 2)) ||
                            (mode == "decrypt" && status >= 4 && status <= 6) ||
                            (mode.empty() && (status == 3 || status == 6));
    fuzz::check(consistent, "status agrees with the reencrypt mode", mode + " " + std::to_string(status));
    return 0;
}
