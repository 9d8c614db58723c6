#include "luks_status.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "block_device.h"
#include "luks2_layout.h"
#include "owned.h"
#include "process.h"

namespace {

// The header repair runs the tool at its fixed place, whatever PATH says.
constexpr const char* CRYPTSETUP_REPAIR_PROGRAM = "/sbin/cryptsetup";
constexpr std::size_t READ_CHUNK = 65536;

constexpr const char* MSG_STATUS_FAILED = "failed to get luks status: {}";
constexpr const char* MSG_OPEN_FAILED = "failed to open luks2 device {}";
constexpr const char* MSG_SEEK_FAILED = "failed to seek device {}";
// Why metadata is refused before it is parsed; logged after MSG_STATUS_FAILED.
constexpr const char* REFUSED_DEPTH = "metadata nested deeper than {} levels";
constexpr const char* REFUSED_COST = "metadata would take more than {} bytes to hold";

// What holding a parsed value costs at most, in bytes, for the JSON reader's tree on this C++
// library: every value its slot (with the spare room of a growing array, and the old array while
// it is copied to a larger one), an array or object its own allocation, an object member its
// tree node and key, a string its allocation and characters. Measured: an array element takes
// 16 to 32 bytes, a nested array 64, an object member 96 plus a long key, a string 48 plus its
// characters.
constexpr std::uint64_t VALUE_COST = 48;
constexpr std::uint64_t CONTAINER_COST = 64;
constexpr std::uint64_t MEMBER_COST = 128;
constexpr std::uint64_t STRING_COST = 64;

std::uint64_t big_endian_u64(const std::array<unsigned char, 8>& bytes) {
    std::uint64_t value = 0;
    for (const unsigned char byte : bytes) {
        value = (value << 8) | byte;
    }
    return value;
}

// How much of the metadata text can be read: the JSON area the binary header declares. A text
// that runs on past it (a device with no NUL byte after its first 4 KiB) would otherwise be read
// to the end of the device, into memory, at boot. A declared size that cannot describe a JSON
// area, or one larger than LUKS2 allows, gives way to the largest area there can be.
std::uint64_t json_area_limit(std::uint64_t header_size) {
    if (header_size <= LUKS2_JSON_OFFSET || header_size > LUKS2_MAX_HDR_SIZE) {
        header_size = LUKS2_MAX_HDR_SIZE;
    }
    return header_size - LUKS2_JSON_OFFSET;
}

// Walks a JSON text without building it and adds up what its tree would cost; stops at the first
// nesting level beyond METADATA_MAX_DEPTH or the first byte beyond the budget, and names the
// bound in refusal. A text that is not JSON is left for the reader to report.
class ParseCost {
public:
    using json = nlohmann::json;

    explicit ParseCost(std::uint64_t budget) : budget_(budget) {}

    bool null() { return value(0); }
    bool boolean(bool) { return value(0); }
    bool number_integer(json::number_integer_t) { return value(0); }
    bool number_unsigned(json::number_unsigned_t) { return value(0); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(0); }
    bool string(json::string_t& text) { return value(STRING_COST + text.size()); }
    bool binary(json::binary_t& bytes) { return value(STRING_COST + bytes.size()); }
    bool start_object(std::size_t) { return open(); }
    bool key(json::string_t& text) { return add(MEMBER_COST + text.size()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    std::string refusal;

private:
    bool value(std::uint64_t extra) { return add(VALUE_COST + extra); }
    bool open() {
        if (++depth_ > METADATA_MAX_DEPTH) {
            refusal = fmt::format(REFUSED_DEPTH, METADATA_MAX_DEPTH);
            return false;
        }
        return value(CONTAINER_COST);
    }
    bool close() {
        --depth_;
        return true;
    }
    bool add(std::uint64_t bytes) {
        cost_ += bytes;
        if (cost_ > budget_) {
            refusal = fmt::format(REFUSED_COST, budget_);
            return false;
        }
        return true;
    }

    std::uint64_t budget_;
    std::uint64_t cost_ = 0;
    int depth_ = 0;
};

// Why the text must not be parsed into a tree, or "" when it may. Device content decides the
// text: without the bounds, 4 MiB of nested brackets or of tiny values takes up to 40 times that
// in memory, in an initramfs.
std::string metadata_refusal(const std::string& text) {
    ParseCost cost(METADATA_COST_FACTOR * std::max<std::uint64_t>(text.size(), METADATA_COST_FLOOR));
    nlohmann::json::sax_parse(text, &cost, nlohmann::json::input_format_t::json, /*strict=*/true,
                              /*ignore_comments=*/false);
    return cost.refusal;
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
    return classify_reencrypt_status(mode, linear, crypt);
}

}  // namespace

// Only REENCRYPT_NONE and REENCRYPT_ENCRYPT_STARTED let an interrupted encryption start be rolled
// back.
LuksReencryptStatus classify_reencrypt_status(const std::string& mode, bool linear, bool crypt) {
    if (mode == "encrypt") {
        if (!linear) {
            return REENCRYPT_NONE;
        }
        return crypt ? REENCRYPT_ENCRYPT_IN_PROGRESS : REENCRYPT_ENCRYPT_STARTED;
    }
    if (mode == "decrypt") {
        if (linear && crypt) {
            return REENCRYPT_DECRYPT_IN_PROGRESS;
        }
        if (crypt) {
            return REENCRYPT_DECRYPT_STARTED;
        }
        return linear ? REENCRYPT_DECRYPTED : REENCRYPT_NONE;
    }
    if (mode.empty()) {
        if (linear == crypt) {
            return REENCRYPT_NONE;
        }
        return crypt ? REENCRYPT_ENCRYPTED : REENCRYPT_DECRYPTED;
    }
    return REENCRYPT_NONE;
}

LuksReencryptStatus reencrypt_status_of_metadata(const std::string& text) {
    try {
        const std::string refusal = metadata_refusal(text);
        if (!refusal.empty()) {
            spdlog::error(MSG_STATUS_FAILED, refusal);
            return REENCRYPT_NONE;
        }
        return status_of_metadata(text);
    } catch (const std::exception& e) {
        spdlog::error(MSG_STATUS_FAILED, e.what());
        return REENCRYPT_NONE;
    }
}

LuksReencryptStatus get_luks_reencrypt_status(const std::string& device) {
    const std::string text = read_luks2_json(device, 0);
    if (text.empty()) {
        return REENCRYPT_NONE;
    }
    return reencrypt_status_of_metadata(text);
}

std::string read_luks2_json(const std::string& device, std::uint64_t offset) {
    const UniqueFile file(std::fopen(device.c_str(), "rbe"));
    if (!file) {
        spdlog::error(MSG_OPEN_FAILED, device);
        return "";
    }
    // The position is an unsigned 64-bit count; one that wraps or that off_t cannot hold cannot
    // be reached.
    const std::uint64_t position = offset + LUKS2_JSON_OFFSET;
    const bool reachable = position >= offset &&
                           position <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (!reachable || fseeko(file.get(), static_cast<off_t>(offset + LUKS2_HDR_SIZE_FIELD), SEEK_SET) != 0) {
        spdlog::error(MSG_SEEK_FAILED, device);
        return "";
    }
    std::array<unsigned char, 8> size_field{};
    const bool have_size_field = std::fread(size_field.data(), 1, size_field.size(), file.get()) == size_field.size();
    if (fseeko(file.get(), static_cast<off_t>(position), SEEK_SET) != 0) {
        spdlog::error(MSG_SEEK_FAILED, device);
        return "";
    }
    const std::uint64_t limit = json_area_limit(have_size_field ? big_endian_u64(size_field) : 0);
    std::string text;
    // Room for the whole area at once: growing by doubling would hold the old copy and a new one
    // twice its size at the same time. Pages that the text does not reach cost no memory.
    text.reserve(static_cast<std::size_t>(limit));
    std::string chunk(READ_CHUNK, '\0');
    while (text.size() < limit) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - text.size()));
        const std::size_t n = std::fread(chunk.data(), 1, wanted, file.get());
        const void* nul = std::memchr(chunk.data(), '\0', n);
        if (nul != nullptr) {
            // nul points into the chunk, so the count is never negative.
            text.append(chunk.data(), static_cast<std::size_t>(static_cast<const char*>(nul) - chunk.data()));
            break;
        }
        text.append(chunk.data(), n);
        if (n < wanted) {
            break;  // end of the device, or a read error: what arrived is the text
        }
    }
    return text;
}

int run_cryptsetup_repair(const std::string& device, const std::string& input) {
    ChildRequest request{CRYPTSETUP_REPAIR_PROGRAM, {"repair", "--batch-mode", device}, input + "\n", ChildOutput::inherit};
    const ChildResult result = run_child(request);
    if (!result.exited) {
        // Not started, not waited for, or killed by a signal: never a successful repair.
        return -1;
    }
    return result.exit_status;
}
