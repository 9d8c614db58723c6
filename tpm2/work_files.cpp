/*
 * Builds the session options and the session authorisation that the tpm2-tools steps share, and
 * clears the work files a step only writes before it runs.
 */
#include "work_files.h"

#include "safe_file.h"

namespace {

constexpr const char* SESSION_AUTH_PREFIX = "session:";
constexpr const char* PIN_SEPARATOR = "+";

}  // namespace

std::vector<std::string> session_options(const Tpm2Policy& policy) {
    std::vector<std::string> options;
    if (!policy.session_key_alg.empty()) {
        options.insert(options.end(), {"-G", policy.session_key_alg});
    }
    if (!policy.session_hash_alg.empty()) {
        options.insert(options.end(), {"-g", policy.session_hash_alg});
    }
    options.insert(options.end(), {"-S", SESSION_FILE});
    return options;
}

std::string session_authorisation(const std::string& pin) {
    const std::string session = std::string(SESSION_AUTH_PREFIX) + SESSION_FILE;
    // A PIN of "1234" gives "session:/tmp/session.dat+1234"; no PIN gives
    // "session:/tmp/session.dat".
    return pin.empty() ? session : session + PIN_SEPARATOR + pin;
}

bool clear_work_files(std::initializer_list<const char*> paths) {
    for (const char* path : paths) {
        // Stops at the first failed removal, leaving later paths in place; an empty list yields
        // true.
        if (!remove_entry(path)) {
            return false;
        }
    }
    return true;
}
