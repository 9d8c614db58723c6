#include "splash.h"

#include <cerrno>
#include <ctime>

#include "process.h"

void show_plymouth_message(const std::string& text, std::int32_t delay_ms) {
    // Without a splash daemon the message is simply not shown; nothing to report.
    run_program("plymouth", {"display-message", "--text", text});
    if (delay_ms <= 0) {
        return;
    }
    timespec left{delay_ms / 1000, static_cast<long>(delay_ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
