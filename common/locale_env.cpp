#include "locale_env.h"

#include <clocale>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include <libintl.h>
#include <spdlog/spdlog.h>

#include "key_value.h"
#include "safe_file.h"

namespace {

constexpr const char* MSG_LOCALE_LINE = "locale {}";
// A locale file holds a handful of short assignments. One larger than this, or anything but a
// regular file at its name (a FIFO would hold the boot, a link to a device would be read without
// end), is read as a file that cannot be read: it sets nothing.
constexpr std::size_t MAX_LOCALE_FILE_SIZE = 64 * 1024;

}  // namespace

void load_locale_environment(const std::string& path) {
    std::istringstream file(read_small_file(path, MAX_LOCALE_FILE_SIZE, LinkPolicy::follow).value_or(""));
    std::string line;
    while (std::getline(file, line)) {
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
