#include "log.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <libcryptsetup.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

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

// The log file as the descriptor that created it. Its name is never opened again: in /tmp anyone
// may put a FIFO or a link at the name between two opens, and the second open would block on the
// FIFO or create a file through the link. Each line goes out in write(2) calls of its own, so a
// line reaches the file as soon as it is logged and there is nothing to flush; the lines keep the
// library's default layout and the logger's level and flush settings are the usual ones.
class DescriptorSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit DescriptorSink(UniqueFd fd) : fd_(std::move(fd)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (!write_all(fd_.get(), line.data(), line.size())) {
            // Reported as the library's own file sink reports it, to the error handler.
            throw spdlog::spdlog_ex("cannot write the log file", errno);
        }
    }
    void flush_() override {}

private:
    UniqueFd fd_;
};

std::shared_ptr<spdlog::logger> make_file_logger() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    const std::string path = LOG_FILE_PREFIX + std::to_string(ms) + ".log";
    // /tmp is open to every user, and the name is easy to foresee: like every file this system
    // writes there, the log is created new, never through an entry planted at its name, and
    // close-on-exec, so that no tool inherits it. The logger writes through that descriptor.
    UniqueFd created = create_new_file(path, UMASK_DECIDES_MODE);
    if (!created.valid()) {
        return make_silent_logger();
    }
    // The file is appended to, as a log is.
    const int flags = fcntl(created.get(), F_GETFL);
    if (flags != -1) {
        fcntl(created.get(), F_SETFL, flags | O_APPEND);
    }
    try {
        auto sink = std::make_shared<DescriptorSink>(std::move(created));
        auto logger = std::make_shared<spdlog::logger>(LOGGER_NAME, std::move(sink));
        spdlog::initialize_logger(logger);
        return logger;
    } catch (const std::exception&) {
        return make_silent_logger();
    }
}

// What the logging library does with a failure of its own (a line it cannot write, a message it
// cannot format): nothing. Its default prints a report on standard error, which is the console
// next to the splash, and in the agent a log that cannot be written must not change the call.
void drop_logging_error(const std::string& /*report*/) {}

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
    // Every logger there is, the library's built-in one included when it stays the default.
    spdlog::set_error_handler(drop_logging_error);
    spdlog::flush_every(std::chrono::seconds(1));
    spdlog::flush_on(spdlog::level::debug);
}
