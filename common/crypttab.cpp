#include "crypttab.h"

#include "key_value.h"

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
        const std::optional<KeyValue> pair = split_key_value(item);
        if (pair) {
            result[pair->key] = pair->value;
        } else {
            result[item] = "";
        }
        start = comma + 1;
    }
    return result;
}
