// The LUKS2 metadata reader and the reencryption status: any device content. The text read is
// the content from byte 4096 up to the first NUL, never longer than the JSON area the binary
// header declares (at most 4 MiB less the binary header). The status is the one that the rule
// below gives, stated here on its own as a table; metadata that cannot be read (not JSON, nested
// deeper than the limit, a member missing or of the wrong kind) gives 0 with one error line, and
// every other text no line at all.
//
// Built with LUKS_STATUS_MUTANT_ALWAYS_NONE or LUKS_STATUS_MUTANT_PARTLY_AS_STARTED, the status
// under test is altered the way a wrong classification would alter it; those builds must fail
// (tests/fuzz/CMakeLists.txt runs them as tests that pass only when this oracle stops them).
#include <algorithm>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "luks_status.h"

namespace {

using nlohmann::json;

constexpr std::uint64_t BINARY_HEADER = 4096;
constexpr std::uint64_t LARGEST_HEADER = 4 << 20;
const std::string STATUS_ERROR = "failed to get luks status: ";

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

// The rule: the reencrypt keyslot's mode ("" without one; nullptr stands for any other text),
// whether some segment without "flags" is "linear", whether some is "crypt". The first row that
// matches gives the status.
enum class Has { no, yes, either };
struct Row {
    const char* mode;
    Has linear;
    Has crypt;
    int status;
};
const Row RULE[] = {
    {"encrypt", Has::yes, Has::no, 1},    {"encrypt", Has::yes, Has::yes, 2}, {"encrypt", Has::no, Has::either, 0},
    {"decrypt", Has::no, Has::yes, 4},    {"decrypt", Has::yes, Has::yes, 5}, {"decrypt", Has::yes, Has::no, 6},
    {"decrypt", Has::no, Has::no, 0},     {"", Has::no, Has::yes, 3},         {"", Has::yes, Has::no, 6},
    {"", Has::yes, Has::yes, 0},          {"", Has::no, Has::no, 0},          {nullptr, Has::either, Has::either, 0},
};

bool matches(Has has, bool value) {
    return has == Has::either || (has == Has::yes) == value;
}

int status_by_rule(const std::string& mode, bool linear, bool crypt) {
    for (const Row& row : RULE) {
        const bool mode_matches = row.mode == nullptr || mode == row.mode;
        if (mode_matches && matches(row.linear, linear) && matches(row.crypt, crypt)) {
            return row.status;
        }
    }
    fuzz::fail("the rule has a row for every case");
}

// The nesting depth of a value (a scalar 0, an empty array or object 1), counted no further
// than one level beyond limit.
int nesting(const json& value, int limit) {
    if (!value.is_structured()) {
        return 0;
    }
    int deepest = 0;
    if (limit > 0) {
        for (const json& element : value) {
            deepest = std::max(deepest, nesting(element, limit - 1));
        }
    }
    return 1 + deepest;
}

struct Expected {
    int status;
    bool error_line;
};
constexpr Expected UNREADABLE{0, true};

bool is_object_with_string(const json& value, const char* key) {
    return value.is_object() && value.contains(key) && value[key].is_string();
}

// The status the metadata text must give, and whether the one error line comes with it.
Expected expected_status(const std::string& text) {
    if (text.empty()) {
        return {0, false};
    }
    const json metadata = json::parse(text, nullptr, false);
    if (metadata.is_discarded() || nesting(metadata, METADATA_MAX_DEPTH) > METADATA_MAX_DEPTH) {
        return UNREADABLE;
    }
    if (!metadata.is_object() || !metadata.contains("segments") || !metadata["segments"].is_object() ||
        !metadata.contains("keyslots") || !metadata["keyslots"].is_object()) {
        return UNREADABLE;
    }
    // Every segment must have a text type, flagged or not.
    bool linear = false;
    bool crypt = false;
    for (const auto& [key, segment] : metadata["segments"].items()) {
        if (!is_object_with_string(segment, "type")) {
            return UNREADABLE;
        }
        if (!segment.contains("flags")) {
            linear = linear || segment["type"] == "linear";
            crypt = crypt || segment["type"] == "crypt";
        }
    }
    // Keyslots are looked at in key order up to the first reencrypt one, which must have a text
    // mode.
    std::string mode;
    for (const auto& [key, keyslot] : metadata["keyslots"].items()) {
        if (!is_object_with_string(keyslot, "type")) {
            return UNREADABLE;
        }
        if (keyslot["type"] == "reencrypt") {
            if (!is_object_with_string(keyslot, "mode")) {
                return UNREADABLE;
            }
            mode = keyslot["mode"].get<std::string>();
            break;
        }
    }
    return {status_by_rule(mode, linear, crypt), false};
}

int status_under_test(const std::string& device) {
    const int status = get_luks_reencrypt_status(device);
#if defined(LUKS_STATUS_MUTANT_ALWAYS_NONE)
    (void)status;
    return REENCRYPT_NONE;
#elif defined(LUKS_STATUS_MUTANT_PARTLY_AS_STARTED)
    return status == REENCRYPT_ENCRYPT_IN_PROGRESS ? REENCRYPT_ENCRYPT_STARTED : status;
#else
    return status;
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content = fuzz::as_text(data, size);
    const auto log = fuzz::capture_log();
    const fuzz::MemFile device(content);

    const std::string text = read_luks2_json(device.path(), 0);
    fuzz::check(text == expected_text(content), "metadata text");

    log->lines.clear();
    const int status = status_under_test(device.path());
    const Expected expected = expected_status(text);
    fuzz::check(status == expected.status, "status as the rule gives it",
                std::to_string(status) + " instead of " + std::to_string(expected.status));
    if (expected.error_line) {
        fuzz::check(log->lines.size() == 1 && log->lines[0].rfind(STATUS_ERROR, 0) == 0, "one error line");
    } else {
        fuzz::check(log->lines.empty(), "no line for readable metadata", log->lines.empty() ? "" : log->lines[0]);
    }
    return 0;
}
