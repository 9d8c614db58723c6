#pragma once
#include <csignal>
#include <ctime>

#include <pthread.h>

// While it lives, a write to a pipe whose reader is gone fails with EPIPE instead of ending the
// process by SIGPIPE: the signal is blocked on this thread, and one that the writes raised is
// consumed before the previous mask comes back.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_only_);
        sigaddset(&pipe_only_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
    }
    ~SigpipeHeld() {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_only_, nullptr, &no_wait) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t pipe_only_;
    sigset_t previous_;
};
