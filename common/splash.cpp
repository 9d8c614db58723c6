#include "splash.h"

#include <cerrno>
#include <ctime>

#include "process.h"

namespace {

// Looked up along PATH: the splash client lives where the platform puts it.
constexpr const char* PLYMOUTH_PROGRAM = "plymouth";
constexpr const char* DISPLAY_MESSAGE = "display-message";
constexpr const char* TEXT_OPTION = "--text";

}  // namespace

void show_plymouth_message(const std::string& text, std::int32_t delay_ms) {
    // Without a splash daemon the message is simply not shown; nothing to report.
    run_program(PLYMOUTH_PROGRAM, {DISPLAY_MESSAGE, TEXT_OPTION, text});
    if (delay_ms <= 0) {
        return;
    }
    timespec left{delay_ms / 1000, static_cast<long>(delay_ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
