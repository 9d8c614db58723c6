// The agent's state files under /tmp: a volume name and any contents of the try counter and the
// password cache. Only the first two words of a file's first line count. The try count is one
// more than a positive count kept for the same volume, else 1, and is written back; the cache
// gives its passphrase only to another volume; what the cache writer writes reads back.
#include <cctype>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "state_files.h"

namespace {

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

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

bool one_word(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (blank(c) || c == '\0') {
            return false;
        }
    }
    return true;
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
    std::vector<std::string> words = first_two_words(parts[1]);
    long long expected = 1;
    if (words.size() == 2 && words[0] == volume && leading_number(words[1]) > 0) {
        const long long previous = leading_number(words[1]);
        expected = previous < LLONG_MAX ? previous + 1 : previous;
    }
    const long long count = count_unlock_try(volume);
    fuzz::check(count == expected, "try count", std::to_string(count) + " " + std::to_string(expected));
    fuzz::check(fuzz::read_whole(TRIES_CACHE_FILE) == volume + " " + std::to_string(count), "count written back");

    fuzz::put_file(PASSWORD_CACHE_FILE, parts[2]);
    words = first_two_words(parts[2]);
    const std::optional<std::string> cached = cached_password_for_other_volume(volume);
    if (words.size() == 2 && words[0] != volume) {
        fuzz::check(cached == words[1], "cached passphrase of another volume");
    } else {
        fuzz::check(!cached.has_value(), "no cached passphrase");
    }

    write_password_cache(volume, parts[3]);
    fuzz::check(fuzz::read_whole(PASSWORD_CACHE_FILE) == volume + " " + parts[3], "cache written");
    if (one_word(volume) && one_word(parts[3])) {
        fuzz::check(cached_password_for_other_volume(volume + "-other") == parts[3], "cache reads back");
        fuzz::check(!cached_password_for_other_volume(volume).has_value(), "own entry is not offered");
    }
    return 0;
}
