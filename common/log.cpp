#include "log.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <libcryptsetup.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "safe_file.h"

namespace {

constexpr const char* LOGGER_NAME = "brix-crypt";
constexpr const char* LOG_FILE_PREFIX = "/tmp/brix-crypt-";

// The agent's standard output carries the passphrase, so when there is no log file the messages
// must not fall back to the built-in standard-output logger: a logger without sinks drops them.
std::shared_ptr<spdlog::logger> make_silent_logger() {
    auto silent = std::make_shared<spdlog::logger>(LOGGER_NAME);
    spdlog::register_logger(silent);
    return silent;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::shared_ptr<spdlog::logger> make_file_logger() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    const std::string path = LOG_FILE_PREFIX + std::to_string(ms) + ".log";
    // /tmp is open to every user, and the name is easy to foresee: like every file this system
    // writes there, the log is created new, never through an entry planted at its name. The
    // logger then opens it by name for appending; the check after that open makes sure that it
    // is the file just created, not something put at the name in between.
    const UniqueFd created = create_new_file(path, UMASK_DECIDES_MODE);
    struct stat made {};
    if (!created.valid() || fstat(created.get(), &made) != 0) {
        return make_silent_logger();
    }
    spdlog::file_event_handlers events;
    events.after_open = [made](const spdlog::filename_t&, std::FILE* stream) {
        struct stat opened {};
        if (fstat(fileno(stream), &opened) != 0 || !same_file(opened, made)) {
            throw spdlog::spdlog_ex("the log file was replaced after it was created");
        }
    };
    try {
        return spdlog::basic_logger_mt(LOGGER_NAME, path, /*truncate=*/false, events);
    } catch (const std::exception&) {
        return make_silent_logger();
    }
}

// libcryptsetup's own messages, such as "Device ... does not exist or access denied.", would go to
// standard error (to standard output below the error level): in the initramfs the console next
// to the splash, and in the agent the stream that carries the passphrase. They join the log
// below its threshold instead, so the program's own lines stay as they are.
void log_cryptsetup_message(int /*level*/, const char* message, void* /*data*/) {
    if (message == nullptr) {
        return;
    }
    std::string_view text(message);
    while (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    spdlog::debug("{}", text);
}

}  // namespace

void init_logging(char kind) {
    // Every libcryptsetup context of the process, and the messages logged before one exists.
    crypt_set_log_callback(nullptr, log_cryptsetup_message, nullptr);
    // Installed once per process; dropping a previous one keeps a second call from throwing.
    spdlog::drop(LOGGER_NAME);
    std::shared_ptr<spdlog::logger> logger;
    if (kind == 'f') {
        logger = make_file_logger();
    } else if (kind == 's') {
        try {
            logger = spdlog::stdout_logger_mt(LOGGER_NAME);
        } catch (const std::exception&) {
            // Nothing better to log to: the built-in logger stays the default.
        }
    }
    if (logger) {
        spdlog::set_default_logger(logger);
    }
    spdlog::flush_every(std::chrono::seconds(1));
    spdlog::flush_on(spdlog::level::debug);
}
