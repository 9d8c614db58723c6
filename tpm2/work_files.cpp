#include "work_files.h"

#include "safe_file.h"

namespace {

constexpr const char* SESSION_AUTH_PREFIX = "session:";
constexpr const char* PIN_SEPARATOR = "+";

}  // namespace

std::vector<std::string> session_options(const std::string& key_alg, const std::string& hash_alg) {
    std::vector<std::string> options;
    if (!key_alg.empty()) {
        options.insert(options.end(), {"-G", key_alg});
    }
    if (!hash_alg.empty()) {
        options.insert(options.end(), {"-g", hash_alg});
    }
    options.insert(options.end(), {"-S", SESSION_FILE});
    return options;
}

std::string session_authorisation(const std::string& pin) {
    const std::string session = std::string(SESSION_AUTH_PREFIX) + SESSION_FILE;
    return pin.empty() ? session : session + PIN_SEPARATOR + pin;
}

bool clear_work_files(std::initializer_list<const char*> paths) {
    for (const char* path : paths) {
        if (!remove_entry(path)) {
            return false;
        }
    }
    return true;
}
