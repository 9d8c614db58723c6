/*
 * Tests show_plymouth_message by placing a shell-script plymouth on PATH that writes every
 * argument it receives, NUL-terminated, to a shared file, which recorded_args then reads back. The
 * checks cover three things: the message text arrives as one argument with no shell
 * interpretation, the requested pause in milliseconds lasts at least that long whatever plymouth's
 * exit status or absence, and the pause still lasts its full length after a signal interrupts it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/time.h>

#include "bed/bed.h"
#include "splash.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string ARGS_FILE = "/tmp/plymouth-args";

// A plymouth that writes each argument it got, ended by a NUL, and exits with the given status.
void plymouth_standin(int exit_status) {
    bed::path_standin("plymouth", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + ARGS_FILE +
                                      "\nexit " + std::to_string(exit_status) + "\n");
}

// Each argument ends in a NUL, so "a\0b\0" splits into {"a", "b"}.
std::vector<std::string> recorded_args() {
    const std::string raw = bed::read_file(ARGS_FILE);
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        const auto end = raw.find('\0', start);
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

TEST(Splash, TextReachesPlymouthAsOneUnchangedArgument) {
    plymouth_standin(0);
    // Quotes, $, backticks and a glob would be expanded by a shell, and the backtick command would
    // create /tmp/owned, which the check below looks for.
    const std::string text = "Initializing \"encrypting\" $HOME; echo `id` > /tmp/owned * 'x'";
    show_plymouth_message(text, 0);
    EXPECT_EQ(recorded_args(), (std::vector<std::string>{"display-message", "--text", text}));
    EXPECT_FALSE(bed::exists("/tmp/owned"));
}

TEST(Splash, PauseIsKeptWhateverPlymouthDoes) {
    struct Case {
        std::string what;
        bool present;
        int exit_status;
    };
    const std::string path = std::getenv("PATH");
    for (const Case& c : {Case{"shown", true, 0}, Case{"no splash daemon", true, 1}, Case{"no plymouth", false, 0}}) {
        if (c.present) {
            plymouth_standin(c.exit_status);
        } else {
            // With PATH pointing nowhere, no plymouth can be found.
            setenv("PATH", "/nonexistent", 1);
        }
        const auto start = Clock::now();
        show_plymouth_message("Initializing encrypting", 300);
        EXPECT_GE(elapsed_ms(start), 300) << c.what;
        setenv("PATH", path.c_str(), 1);
    }
}

namespace {
void ignore_alarm(int) {}
}  // namespace

TEST(Splash, PauseResumesAfterASignal) {
    plymouth_standin(0);
    struct sigaction handler{}, previous{};
    handler.sa_handler = ignore_alarm;  // no SA_RESTART: the sleep is interrupted
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &handler, &previous), 0);
    itimerval timer{};
    // it_interval is zero, so SIGALRM fires once, 100 ms into the 400 ms pause.
    timer.it_value.tv_usec = 100 * 1000;
    const auto start = Clock::now();
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    show_plymouth_message("Initializing encrypting", 400);
    const long long took = elapsed_ms(start);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(took, 400);
}
