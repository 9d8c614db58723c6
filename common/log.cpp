#include "log.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <libcryptsetup.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace {

constexpr const char* LOGGER_NAME = "brix-crypt";
constexpr const char* LOG_FILE_PREFIX = "/tmp/brix-crypt-";

std::shared_ptr<spdlog::logger> make_file_logger() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    const std::string path = LOG_FILE_PREFIX + std::to_string(ms) + ".log";
    try {
        return spdlog::basic_logger_mt(LOGGER_NAME, path, /*truncate=*/false);
    } catch (const std::exception&) {
        // The agent's standard output carries the passphrase, so the messages must not fall back
        // to the built-in standard-output logger: a logger without sinks drops them.
        auto silent = std::make_shared<spdlog::logger>(LOGGER_NAME);
        spdlog::register_logger(silent);
        return silent;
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
