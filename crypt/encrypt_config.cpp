#include "encrypt_config.h"

#include <regex>

bool regex_matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern, std::regex::ECMAScript));
}
