// The locale file: any content. Each line "KEY=VALUE" with a non-empty value puts VALUE (the text
// up to a second '=') into the environment under KEY; a later line wins; other lines do nothing.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "locale_env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content = fuzz::as_text(data, size);
    const auto log = fuzz::capture_log();
    clearenv();
    const fuzz::MemFile file(content);
    load_locale_environment(file.path());

    std::map<std::string, std::string> expected;
    for (const std::string& line : fuzz::lines_of(content)) {
        const std::size_t first = line.find('=');
        if (first == std::string::npos || first + 1 == line.size()) {
            continue;
        }
        const std::size_t second = line.find('=', first + 1);
        std::string key = line.substr(0, first);
        std::string value = second == std::string::npos ? line.substr(first + 1) : line.substr(first + 1, second - first - 1);
        // The environment holds C strings: a NUL ends the key or the value there.
        key = key.substr(0, key.find('\0'));
        value = value.substr(0, value.find('\0'));
        if (!key.empty()) {
            expected[key] = value;
        }
    }
    for (const auto& [key, value] : expected) {
        const char* actual = std::getenv(key.c_str());
        fuzz::check(actual != nullptr && value == actual, "environment value", key);
    }
    std::size_t count = 0;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        ++count;
    }
    fuzz::check(count == expected.size(), "no other variable set");
    return 0;
}
