// The crypttab options: any option text. Every comma ends an item (a trailing one adds none);
// an item's name is the text before its first '=', its value the text between the first and a
// second '=' (or to the end), "" for a bare item; a later item of the same name wins.
#include <cstdint>
#include <map>
#include <string>

#include "crypttab.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz::as_text(data, size);
    const CrypttabOptions options = parse_crypttab_options(text);

    std::map<std::string, std::string> expected;
    std::string item;
    const auto end_item = [&]() {
        const std::size_t first = item.find('=');
        if (first == std::string::npos) {
            expected[item] = "";
        } else {
            const std::size_t second = item.find('=', first + 1);
            expected[item.substr(0, first)] =
                second == std::string::npos ? item.substr(first + 1) : item.substr(first + 1, second - first - 1);
        }
        item.clear();
    };
    for (const char c : text) {
        if (c == ',') {
            end_item();
        } else {
            item += c;
        }
    }
    if (!item.empty()) {
        end_item();
    }
    fuzz::check(options == expected, "options", text);
    return 0;
}
