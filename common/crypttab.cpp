#include "crypttab.h"

CrypttabOptions parse_crypttab_options(std::string options) {
    CrypttabOptions result;
    std::size_t start = 0;
    // Every comma ends an item, so empty items count; a trailing comma adds none.
    while (start < options.size()) {
        auto comma = options.find(',', start);
        if (comma == std::string::npos) {
            comma = options.size();
        }
        const std::string item = options.substr(start, comma - start);
        const auto first = item.find('=');
        if (first == std::string::npos) {
            result[item] = "";
        } else {
            const auto second = item.find('=', first + 1);
            result[item.substr(0, first)] =
                item.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        }
        start = comma + 1;
    }
    return result;
}
