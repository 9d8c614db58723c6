// The agent's state files under /tmp: a volume name and any contents of the try counter and the
// password cache. The try counter's first line counts by its first two words: the count is one
// more than a positive count kept for the same volume, else 1, and is written back. The password
// cache gives its passphrase only to another, named volume, and a passphrase that the cache
// writer wrote, blanks and all, reads back whole. A first line longer than the file's bound
// (TRIES_CACHE_MAX_LINE, PASSWORD_CACHE_MAX_LINE) is no file at all.
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "state_files.h"

namespace {

// The first two words of the first line, split at white space.
std::vector<std::string> first_two_words(const std::string& content) {
    std::vector<std::string> words = fuzz::words_of(fuzz::first_line(content));
    if (words.size() > 2) {
        words.resize(2);
    }
    return words;
}

// The number at the start of a word: a sign, then digits; beyond the range it saturates.
long long leading_number(const std::string& word) {
    std::size_t i = 0;
    bool negative = false;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
        negative = word[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < word.size() && fuzz::is_digit(word[i]); ++i) {
        const int digit = word[i] - '0';
        if (value > (LLONG_MAX - digit) / 10) {
            return negative ? LLONG_MIN : LLONG_MAX;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::private_mounts({"/tmp"}, *argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // volume, try counter content, password cache content, a passphrase to cache
    const std::vector<std::string> parts = fuzz::split_parts(fuzz::as_text(data, size), 4);
    const std::string& volume = parts[0];

    fuzz::put_file(TRIES_CACHE_FILE, parts[1]);
    const std::vector<std::string> words = first_two_words(parts[1]);
    long long expected = 1;
    const bool counter_fits = fuzz::first_line(parts[1]).size() <= TRIES_CACHE_MAX_LINE;
    if (counter_fits && words.size() == 2 && words[0] == volume && leading_number(words[1]) > 0) {
        const long long previous = leading_number(words[1]);
        expected = previous < LLONG_MAX ? previous + 1 : previous;
    }
    const long long count = count_unlock_try(volume);
    fuzz::check(count == expected, "try count", std::to_string(count) + " " + std::to_string(expected));
    fuzz::check(fuzz::read_whole(TRIES_CACHE_FILE) == volume + " " + std::to_string(count), "count written back");

    // Whatever the cache holds: a passphrase it offers is not empty, and put back behind a blank
    // it ends the file's first line, whose rest is the name of another volume, without blanks.
    fuzz::put_file(PASSWORD_CACHE_FILE, parts[2]);
    if (const std::optional<std::string> cached = cached_password_for_other_volume(volume)) {
        const std::string line = fuzz::first_line(parts[2]);
        fuzz::check(line.size() <= PASSWORD_CACHE_MAX_LINE, "offered from a line within the bound", line);
        const std::string tail = " " + *cached;
        fuzz::check(!cached->empty() && ends_with(line, tail), "offered passphrase ends the line", *cached);
        const std::string name = line.substr(0, line.size() - tail.size());
        fuzz::check(!name.empty() && name.find(' ') == std::string::npos && name != volume,
                    "offered from another, named volume", name);
    }

    // What the cache writer writes reads back whole for any other volume, blanks at the start,
    // inside and at the end of the passphrase included, and never for its own volume. The agent
    // writes a name without blanks and a passphrase without a line end; a line without a name,
    // or longer than the bound, offers nothing.
    const std::string& passphrase = parts[3];
    write_password_cache(volume, passphrase);
    fuzz::check(fuzz::read_whole(PASSWORD_CACHE_FILE) == volume + " " + passphrase, "cache written");
    if (volume.find_first_of(" \n") == std::string::npos && passphrase.find('\n') == std::string::npos) {
        const std::optional<std::string> back = cached_password_for_other_volume(volume + "-other");
        if (passphrase.empty() || volume.empty() || volume.size() + 1 + passphrase.size() > PASSWORD_CACHE_MAX_LINE) {
            fuzz::check(!back.has_value(), "a line without a name or a passphrase, or over the bound, offers none");
        } else {
            fuzz::check(back == passphrase, "cache reads back whole", back.value_or("(none)"));
        }
        fuzz::check(!cached_password_for_other_volume(volume).has_value(), "own entry is not offered");
    }
    return 0;
}
