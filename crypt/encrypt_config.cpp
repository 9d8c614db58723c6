#include "encrypt_config.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "block_device.h"
#include "owned.h"
#include "safe_file.h"
#include "status.h"

namespace {

constexpr const char* KEY_DEVICE = "device";
constexpr const char* KEY_VOLUME = "volume";
constexpr const char* KEY_CIPHER = "cipher";
constexpr const char* KEY_KEY_SIZE = "key-size";

constexpr const char* DEVICE_PATTERN = "^(/dev/|UUID=|PARTUUID=)[A-Za-z0-9\\-]+$";
constexpr const char* VOLUME_PATTERN = "^[A-Za-z0-9_\\-]+$";
constexpr const char* CIPHER_PATTERN = "^[a-z0-9_]+-xts-plain64$";

constexpr const char* MSG_READ = "read config";
// A request that stands there but cannot be read is said, with what a person checks: the boot
// goes on without an encryption either way.
constexpr const char* MSG_UNREADABLE =
    "cannot read the request {}: {}; nothing is encrypted on this boot: check that it is a regular file that can "
    "be read";
constexpr const char* NOT_REGULAR = "not a regular file";
constexpr const char* MSG_PARSE = "parse config";
constexpr const char* MSG_JSON_ERROR = "error: {}";
// The JSON library skips a UTF-8 byte-order mark in front of a document; the request allows
// nothing but white space around its JSON value.
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr const char* MSG_BOM_BEFORE_JSON = "a UTF-8 byte-order mark before the JSON value";

using json = nlohmann::json;

// How one text value of the request came out.
enum class TextValue { ok, not_a_string, invalid };

// Looks up a key that must hold a text that passes its check. A missing key, or a document that
// is not an object, makes the library throw; the caller logs that as the library describes it.
TextValue read_text(const json& doc, const char* key, bool (*valid)(const std::string&), std::string& out) {
    const json& value = doc.at(key);
    if (!value.is_string()) {
        return TextValue::not_a_string;
    }
    const std::string& text = value.get_ref<const std::string&>();
    if (!valid(text)) {
        return TextValue::invalid;
    }
    out = text;
    return TextValue::ok;
}

// Reads the key size the way atoi reads text: leading white space, an optional sign, then the
// digits up to the first other character; no digits read as 0. A number beyond the signed 32-bit
// range has no atoi value that means anything, so it is refused (nullopt) instead of wrapping.
std::optional<std::int32_t> atoi_key_size(const std::string& text) {
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// A value that is not a text makes the request unusable without a report; one that fails its
// pattern is reported as an invalid request.
bool accepted(TextValue value) {
    if (value == TextValue::invalid) {
        write_encrypt_status(STATUS_INVALID_ENCRYPT_CONFIG);
    }
    return value == TextValue::ok;
}

// The four keys in the order the request is checked; the first failure ends the read.
bool fill_request(const json& doc, EncryptConfig& config) {
    std::string device;
    if (!accepted(read_text(doc, KEY_DEVICE, valid_device_spec, device))) {
        return false;
    }
    // Resolved at once, so a later failure may follow a warning about this device.
    config.device = resolve_device_path(device);
    if (!accepted(read_text(doc, KEY_VOLUME, valid_volume_name, config.volume))) {
        return false;
    }
    if (!accepted(read_text(doc, KEY_CIPHER, valid_cipher, config.cipher))) {
        return false;
    }
    // The pattern guarantees a hyphen: the first one ends the cipher's name.
    const std::size_t hyphen = config.cipher.find('-');
    config.cipher_algorithm = config.cipher.substr(0, hyphen);
    config.cipher_mode = config.cipher.substr(hyphen + 1);

    const json& key_size = doc.at(KEY_KEY_SIZE);
    const std::optional<std::int32_t> bits =
        key_size.is_string() ? valid_key_size(key_size.get_ref<const std::string&>()) : std::nullopt;
    if (!bits) {
        write_encrypt_status(STATUS_INVALID_ENCRYPT_CONFIG);
        return false;
    }
    config.key_size = *bits;
    return true;
}

// The request file's content: nothing when no file stands at the path (no request at all), or
// when one stands there that cannot be read whole (logged). Opened without blocking and read only
// as a regular file: a FIFO or a device at the path would hold the boot.
std::optional<std::string> read_request_file(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno != ENOENT && errno != ENOTDIR) {
            spdlog::error(MSG_UNREADABLE, path, std::strerror(errno));
        }
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        spdlog::error(MSG_UNREADABLE, path, std::strerror(errno));
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        spdlog::error(MSG_UNREADABLE, path, S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : NOT_REGULAR);
        return std::nullopt;
    }
    std::optional<std::string> content = read_to_end(fd.get());
    if (!content) {
        spdlog::error(MSG_UNREADABLE, path, std::strerror(errno));
    }
    return content;
}

EncryptConfig read_request(const std::string& path) {
    spdlog::info(MSG_READ);
    const std::optional<std::string> text = read_request_file(path);
    if (!text || text->empty()) {
        return {};
    }
    const std::string& content = *text;
    spdlog::info(MSG_PARSE);

    if (std::string_view(content).substr(0, UTF8_BOM.size()) == UTF8_BOM) {
        spdlog::error(MSG_JSON_ERROR, MSG_BOM_BEFORE_JSON);
        write_encrypt_status(STATUS_INVALID_ENCRYPT_CONFIG);
        return {};
    }

    EncryptConfig config;
    try {
        const json doc = json::parse(content);
        if (!fill_request(doc, config)) {
            return {};
        }
    } catch (const json::exception& e) {
        // Not JSON at all, a top level that is not an object, or a missing key.
        spdlog::error(MSG_JSON_ERROR, e.what());
        write_encrypt_status(STATUS_INVALID_ENCRYPT_CONFIG);
        return {};
    }
    return config;
}

}  // namespace

bool regex_matches(const std::string& text, const std::string& pattern) {
    try {
        // A backtracking matcher that recurses once per character overflows the stack on a value
        // some ten thousand characters long, which would kill the driver at boot; RE2 matches in
        // time linear in the text and without recursion. For the patterns this system uses (no
        // back-references, no look-arounds) it gives the ECMAScript grammar's answers. Latin-1
        // makes every byte one character, as in the C++ library's matcher; a pattern that does
        // not compile matches nothing, and quietly.
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_log_errors(false);
        const RE2 re(pattern, options);
        return re.ok() && RE2::FullMatch(text, re);
    } catch (const std::exception&) {
        return false;
    }
}

bool valid_device_spec(const std::string& text) {
    return regex_matches(text, DEVICE_PATTERN);
}

bool valid_volume_name(const std::string& text) {
    return regex_matches(text, VOLUME_PATTERN);
}

bool valid_cipher(const std::string& text) {
    return regex_matches(text, CIPHER_PATTERN);
}

// cryptsetup takes key sizes in bits that make whole bytes; anything else would only fail there,
// after the file system has been shrunk.
std::optional<std::int32_t> valid_key_size(const std::string& text) {
    const std::optional<std::int32_t> bits = atoi_key_size(text);
    if (!bits || *bits <= 0 || *bits % 8 != 0) {
        return std::nullopt;
    }
    return bits;
}

EncryptConfig read_encrypt_config(const std::string& path) {
    try {
        return read_request(path);
    } catch (const std::exception&) {
        // Only running out of memory gets here: there is no request and nothing to report.
        return {};
    }
}
