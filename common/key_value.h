#pragma once
#include <optional>
#include <string>

// One "key=value" item as crypttab options and the locale file write it: the key ends at the
// first '=', the value at the next '=' or at the item's end (what follows a second '=' is
// dropped). Nothing for an item without '='.
struct KeyValue {
    std::string key;
    std::string value;
};

inline std::optional<KeyValue> split_key_value(const std::string& item) {
    const auto first = item.find('=');
    if (first == std::string::npos) {
        return std::nullopt;
    }
    const auto second = item.find('=', first + 1);
    return KeyValue{item.substr(0, first),
                    item.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1)};
}
