#include "locale_env.h"

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include <libintl.h>
#include <spdlog/spdlog.h>

#include "fd_stream.h"
#include "key_value.h"

namespace {

constexpr const char* MSG_LOCALE_LINE = "locale {}";

}  // namespace

void load_locale_environment(const std::string& path) {
    InputFile file(path);
    std::string line;
    while (file && std::getline(file, line)) {
        const std::optional<KeyValue> pair = split_key_value(line);
        // A line without '=', or whose first '=' ends it, sets nothing.
        if (!pair || line.size() == pair->key.size() + 1) {
            continue;
        }
        spdlog::info(MSG_LOCALE_LINE, line);
        setenv(pair->key.c_str(), pair->value.c_str(), 1);
    }
    std::setlocale(LC_ALL, "");
    textdomain(TEXT_DOMAIN);
}
