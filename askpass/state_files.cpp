#include "state_files.h"

#include <climits>
#include <cstdlib>
#include <sstream>
#include <utility>

#include <spdlog/spdlog.h>

#include "safe_file.h"

namespace {

// The mode word and the try counter hold nothing secret; the password cache holds a passphrase
// in clear text and is readable by its owner only.
constexpr mode_t STATE_FILE_MODE = 0644;
constexpr mode_t PASSWORD_CACHE_MODE = 0600;

// Between the volume name and the value of a state file's line.
constexpr char NAME_SEPARATOR = ' ';

constexpr const char* MSG_STATE_FILE_UNUSABLE =
    "not reading {}: a link, not a regular file, unreadable, or a first line over {} bytes";

struct NameAndValue {
    std::string name;
    std::string value;
};

// The first line of a state file; nothing when there is none or it cannot be read safely (see
// state_files.h).
std::optional<std::string> read_state_line(const char* path, std::size_t max_line) {
    FirstLine line = read_first_line_bounded(path, max_line, LinkPolicy::refuse);
    if (line.status == FirstLineStatus::unusable) {
        spdlog::warn(MSG_STATE_FILE_UNUSABLE, path, max_line);
    }
    if (line.status != FirstLineStatus::read) {
        return std::nullopt;
    }
    return std::move(line.text);
}

// The try counter's line "NAME COUNT", split at white space: only the first two words count;
// nothing when the file cannot be read or the line has fewer words.
std::optional<NameAndValue> read_name_and_count(const char* path) {
    const auto line = read_state_line(path, TRIES_CACHE_MAX_LINE);
    if (!line) {
        return std::nullopt;
    }
    std::istringstream words(*line);
    NameAndValue entry;
    if (!(words >> entry.name >> entry.value)) {
        return std::nullopt;
    }
    return entry;
}

// The decimal number at the start of a word (one sign allowed, digits up to the first other
// character), 0 when there are none. Out-of-range numbers saturate instead of overflowing.
long long leading_number(const std::string& word) {
    return std::strtoll(word.c_str(), nullptr, 10);
}

}  // namespace

void write_crypt_mode(UnlockMode mode) {
    const char* word = "";
    switch (mode) {
        case UNLOCK_PASSWORD: word = "pin"; break;
        case UNLOCK_TPM: word = "tpm"; break;
        case UNLOCK_TPM_PIN: word = "tpm-pin"; break;
        default: break;
    }
    // A mode file that cannot be written is passed over: nothing in the system reads it back.
    replace_file(CRYPT_MODE_FILE, word, STATE_FILE_MODE);
}

long long count_unlock_try(const std::string& volume) {
    long long count = 1;
    const auto entry = read_name_and_count(TRIES_CACHE_FILE);
    if (entry && entry->name == volume) {
        const long long previous = leading_number(entry->value);
        if (previous > 0) {
            count = previous < LLONG_MAX ? previous + 1 : previous;
        }
    }
    // A counter that cannot be written is passed over; the count still decides this call.
    replace_file(TRIES_CACHE_FILE, volume + NAME_SEPARATOR + std::to_string(count), STATE_FILE_MODE);
    return count;
}

std::optional<std::string> cached_password_for_other_volume(const std::string& volume) {
    auto line = read_state_line(PASSWORD_CACHE_FILE, PASSWORD_CACHE_MAX_LINE);
    if (!line) {
        return std::nullopt;
    }
    // A volume name holds no blank, but a passphrase may, anywhere: only the first blank
    // separates, and the passphrase is all that follows it. A line without a name (a call whose
    // CRYPTTAB_NAME was empty wrote it) belongs to no volume, so it serves none.
    const std::size_t separator = line->find(NAME_SEPARATOR);
    if (separator == std::string::npos || separator == 0 || line->substr(0, separator) == volume) {
        return std::nullopt;
    }
    std::string passphrase = line->substr(separator + 1);
    if (passphrase.empty()) {
        return std::nullopt;
    }
    return passphrase;
}

void write_password_cache(const std::string& volume, const std::string& passphrase) {
    replace_file(PASSWORD_CACHE_FILE, volume + NAME_SEPARATOR + passphrase, PASSWORD_CACHE_MODE);
}
