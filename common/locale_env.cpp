#include "locale_env.h"

#include <clocale>
#include <cstdlib>
#include <string>

#include <libintl.h>
#include <spdlog/spdlog.h>

#include "fd_stream.h"

namespace {

constexpr const char* MSG_LOCALE_LINE = "locale {}";

}  // namespace

void load_locale_environment(const std::string& path) {
    InputFile file(path);
    std::string line;
    while (file && std::getline(file, line)) {
        const auto first = line.find('=');
        if (first == std::string::npos || first + 1 == line.size()) {
            continue;
        }
        const std::string key = line.substr(0, first);
        const auto second = line.find('=', first + 1);
        const std::string value = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        spdlog::info(MSG_LOCALE_LINE, line);
        setenv(key.c_str(), value.c_str(), 1);
    }
    std::setlocale(LC_ALL, "");
    textdomain(TEXT_DOMAIN);
}
