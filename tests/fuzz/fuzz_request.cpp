// The encryption request reader: any file content. The answer must follow the request rules:
// either a request whose values match their patterns, or an empty one, with status -1 written
// exactly where the content (not the type of a value) is at fault.
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "encrypt_config.h"
#include "fuzz_support.h"
#include "status.h"

namespace {

// The first prefix that starts the value decides: what follows it must be non-empty and only
// letters, digits and hyphens, so "UUID=ab-12" passes while "/dev/" alone or "/dev/mapper/x" (a
// slash) fails.
bool device_ok(const std::string& v) {
    for (const char* prefix : {"/dev/", "UUID=", "PARTUUID="}) {
        const std::string p(prefix);
        if (v.rfind(p, 0) == 0) {
            const std::string rest = v.substr(p.size());
            return !rest.empty() && fuzz::all_of_class(rest, [](char c) { return fuzz::is_alnum(c) || c == '-'; });
        }
    }
    return false;
}
bool volume_ok(const std::string& v) {
    return !v.empty() && fuzz::all_of_class(v, [](char c) { return fuzz::is_alg_char(c) || c == '-'; });
}
bool cipher_ok(const std::string& v) {
    const std::string mode = "-xts-plain64";
    // At least one character must come before "-xts-plain64": "-xts-plain64" alone is refused by
    // the size test.
    if (v.size() <= mode.size() || v.compare(v.size() - mode.size(), mode.size(), mode) != 0) {
        return false;
    }
    // The part before the mode allows no hyphen, so the mode's own leading hyphen is the first one
    // in the value, e.g. "aes" in "aes-xts-plain64".
    return fuzz::all_of_class(v.substr(0, v.size() - mode.size()),
                              [](char c) { return (c >= 'a' && c <= 'z') || fuzz::is_digit(c) || c == '_'; });
}
// atoi's reading: blanks, a sign, digits; nothing beyond a signed 32-bit value is a usable size.
std::optional<long long> key_size_of(const std::string& v) {
    std::size_t i = 0;
    // Blanks as the C locale counts them: space and tab through carriage return.
    while (i < v.size() && (v[i] == ' ' || (v[i] >= '\t' && v[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) {
        negative = v[i] == '-';
        ++i;
    }
    long long value = 0;
    // Reading stops at the first non-digit, so "256abc" gives 256 and a value with no digits gives
    // 0.
    for (; i < v.size() && fuzz::is_digit(v[i]); ++i) {
        value = value * 10 + (v[i] - '0');
        // Stopping once past 2^32 keeps the sum from overflowing on long digit runs; any such
        // value lies outside the 32-bit range anyway.
        if (value > (1LL << 32)) {
            return std::nullopt;
        }
    }
    value = negative ? -value : value;
    // "-2147483648" stays within the range (INT32_MIN) and is accepted; "2147483648" is not.
    if (value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return value;
}

// accepted: a request comes back; status: the status file holds a -1 line.
struct Expected {
    bool accepted = false;
    bool status = false;
};

// Checks run in order and the first failure decides; an empty content writes no status at all.
Expected expected_for(const std::string& content) {
    if (content.empty()) {
        return {};
    }
    // A byte-order mark is no white space: the request is refused before it is parsed.
    if (content.rfind("\xEF\xBB\xBF", 0) == 0) {
        return {false, true};
    }
    // With no callback and exceptions off, bad JSON yields a discarded value instead of throwing.
    const nlohmann::json doc = nlohmann::json::parse(content, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return {false, true};
    }
    const std::pair<const char*, bool (*)(const std::string&)> texts[] = {
        {"device", device_ok}, {"volume", volume_ok}, {"cipher", cipher_ok}};
    for (const auto& [key, ok] : texts) {
        if (!doc.contains(key)) {
            return {false, true};
        }
        // A present key of the wrong type is refused without a status line, unlike a missing key
        // or a bad pattern.
        if (!doc[key].is_string()) {
            return {false, false};
        }
        if (!ok(doc[key].get<std::string>())) {
            return {false, true};
        }
    }
    if (!doc.contains("key-size") || !doc["key-size"].is_string()) {
        return {false, true};
    }
    const std::optional<long long> bits = key_size_of(doc["key-size"].get<std::string>());
    // cryptsetup takes whole bytes of key only.
    if (!bits || *bits <= 0 || *bits % 8 != 0) {
        return {false, true};
    }
    return {true, false};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The reader writes the status file under /boot.
    fuzz::private_mounts({"/boot"}, *argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content = fuzz::as_text(data, size);
    const auto log = fuzz::capture_log();
    // Removing the status file first keeps one input's status from counting for the next.
    unlink(RESULT_FILE.c_str());
    const fuzz::MemFile file(content);
    const EncryptConfig config = read_encrypt_config(file.path());
    const Expected expected = expected_for(content);

    const std::string status = fuzz::read_whole(RESULT_FILE);
    fuzz::check(expected.status == !status.empty(), "status -1 written", status);
    fuzz::check(status.empty() || status.rfind("-1|", 0) == 0, "status -1 text", status);
    fuzz::check(expected.accepted == !config.device.empty(), "request accepted");
    if (!expected.accepted) {
        fuzz::check(config.volume.empty() && config.cipher.empty() && config.cipher_algorithm.empty() &&
                        config.cipher_mode.empty() && config.key_size == 0,
                    "an empty request is empty throughout");
        return 0;
    }
    // Content that was accepted is known to parse, so this parse does not throw.
    const nlohmann::json doc = nlohmann::json::parse(content);
    fuzz::check(config.volume == doc["volume"].get<std::string>(), "volume as given");
    fuzz::check(config.cipher == doc["cipher"].get<std::string>(), "cipher as given");
    fuzz::check(config.cipher_algorithm + "-" + config.cipher_mode == config.cipher &&
                    config.cipher_mode == "xts-plain64",
                "cipher split at its first hyphen");
    // Dereferencing is sound here: an accepted request had a usable key size.
    fuzz::check(config.key_size == *key_size_of(doc["key-size"].get<std::string>()), "key size");
    return 0;
}
