/*
 * Drives two doubles of the boot splash. Plymouthd forks the real daemon onto a pseudo-terminal
 * and keeps the master side. A reader thread appends everything drawn to screen_ under mutex_ and
 * wakes wait_for() through drawn_, while type() writes keystrokes to the same master; taken
 * requests are found by rereading the daemon's debug file. FakePlymouth binds the abstract socket
 * itself, and one server thread polls the listener and every client, parses requests, records them
 * and answers from the scripted replies. Both threads end when a byte is written to their stop_
 * pipe, which they poll next to their other descriptors.
 */
#include "bed/plymouth.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "bed/bed.h"

namespace bed {

namespace {

using namespace std::chrono_literals;

constexpr const char* PLYMOUTHD = "plymouthd";
constexpr const char* SOCKET_NAME = "/org/freedesktop/plymouthd";
// Bounds that only end a test whose daemon or client hangs: far above what a loaded 2-core
// machine running the sanitizer build needs (well under a second when idle).
constexpr auto START_TIMEOUT = 60s;
// quit() uses this three times in a row (the bounded client, the first reap, the reap after
// SIGKILL), so it can take up to 90 s against a wedged daemon.
constexpr auto QUIT_TIMEOUT = 30s;
// Wide enough that a prompt of 254 bytes and what is typed after it stay on one line.
constexpr unsigned short SCREEN_COLUMNS = 300;
constexpr unsigned short SCREEN_ROWS = 50;

// What the daemon's debug stream says when it takes a request from a client.
constexpr const char* LOG_PASSWORD_REQUEST = ": got password request";
constexpr const char* LOG_QUESTION_REQUEST = ": got question request";

// Single reply bytes as FakePlymouth sends them; REPLY_ANSWER is followed by a four-byte length
// and the text.
constexpr char REPLY_ACK = '\x06';
constexpr char REPLY_NAK = '\x15';
constexpr char REPLY_NO_ANSWER = '\x05';
constexpr char REPLY_ANSWER = '\x02';
// The second byte of a request: ARGUMENT_NONE ends it, and ARGUMENT_FOLLOWS is followed by a
// one-byte length and that many argument bytes.
constexpr char ARGUMENT_NONE = '\x00';
constexpr char ARGUMENT_FOLLOWS = '\x02';

// Resets fd to -1 after closing it, so a second call on the same member closes nothing.
void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Reaps pid when it has ended within timeout; false when it still runs.
bool reap_within(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // An error other than EINTR (such as ECHILD when pid was already reaped) also counts as
        // ended, so the caller stops waiting.
        if (r == pid || (r < 0 && errno != EINTR)) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL keeps a client that closed its end from raising SIGPIPE in the test
        // process; send fails instead and the loop gives up.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // the client went away; nothing left to tell it
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------- Plymouthd

bool Plymouthd::installed() {
    return sh("command -v plymouthd >/dev/null && command -v plymouth >/dev/null").status == 0;
}

Plymouthd::Plymouthd() {
    // The daemon makes /run/plymouth and writes debug dumps: only ever inside the sandbox.
    if (std::getenv("BED_INSIDE") == nullptr) {
        throw std::runtime_error("plymouthd runs only inside the test sandbox");
    }
    if (sh("plymouth --ping").status == 0) {
        // A second daemon could not bind the socket, and every client would talk to the first.
        throw std::runtime_error("a plymouthd already answers in this sandbox");
    }
    try {
        // O_NOCTTY keeps the test process from taking this terminal as its controlling terminal;
        // grantpt and unlockpt must succeed before the slave can be opened by the name ptsname_r
        // returns.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof(name)) != 0) {
            throw std::runtime_error("cannot make a pseudo-terminal for plymouthd");
        }
        // Held open so that the terminal stays up whatever the daemon does with it.
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The fields are rows, columns, then pixel sizes: the daemon sees a 50 by 300 terminal.
        const winsize size{SCREEN_ROWS, SCREEN_COLUMNS, 0, 0};
        // stop_ must exist before the reader starts, since read_screen polls stop_[0].
        if (slave_ < 0 || ioctl(slave_, TIOCSWINSZ, &size) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot set up the terminal of plymouthd");
        }
        // From here on everything the daemon draws accumulates in screen_, so offsets from mark()
        // count from its first byte.
        reader_ = std::thread([this] { read_screen(); });

        // Each instance in one process gets its own debug file, so requests() never counts lines
        // logged by an earlier daemon.
        static int counter = 0;
        debug_path_ = "/tmp/plymouthd-" + std::to_string(++counter) + ".debug";
        const std::string& debug = debug_path_;
        // The debug stream keeps debug text off the screen; --debug-file keeps the daemon from
        // dumping its debug buffer into /var/log when it quits.
        std::vector<std::string> args = {
            PLYMOUTHD,
            "--no-daemon",
            std::string("--tty=") + name,
            "--kernel-command-line=splash plymouth.ignore-udev plymouth.splash=details plymouth.debug=stream:" + debug,
            "--debug-file=" + debug + "-dump",
            "--ignore-serial-consoles",
            "--no-boot-log",
            "--mode=boot",
        };
        // argv points into args, which must stay alive until execvp; the trailing null ends the
        // list.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("cannot fork for plymouthd");
        }
        if (pid_ == 0) {
            // In the child: a session of its own, standard streams on /dev/null, and _exit(127) on
            // a failed exec so no parent destructors or atexit handlers run.
            setsid();
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        // Pings every 50 ms. Reaping with WNOHANG tells an early exit from a slow start, and pid_
        // = -1 keeps quit() from waiting on a reaped process.
        const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
        while (sh("plymouth --ping").status != 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("plymouthd ended at start");
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("plymouthd does not answer --ping");
            }
            std::this_thread::sleep_for(50ms);
        }
        must("plymouth show-splash");
    } catch (...) {
        // A destructor does not run for an object whose constructor throws, so any failure here
        // must still quit the daemon and stop the reader.
        shut_down();
        throw;
    }
}

Plymouthd::~Plymouthd() {
    shut_down();
}

void Plymouthd::shut_down() {
    // The daemon ends before the reader stops, so what it draws while quitting still reaches
    // screen_.
    quit();
    if (reader_.joinable()) {
        // One byte on stop_[1] makes stop_[0] readable and ends read_screen; joinable() is false
        // when construction failed before the thread began.
        [[maybe_unused]] const ssize_t n = write(stop_[1], "x", 1);
        reader_.join();
    }
    close_fd(stop_[0]);
    close_fd(stop_[1]);
    close_fd(slave_);
    close_fd(master_);
}

void Plymouthd::read_screen() {
    char buffer[4096];
    for (;;) {
        // No timeout: only the stop pipe or the master wakes it, and the stop pipe is checked
        // first, so a stop request wins over pending output.
        pollfd fds[2] = {{stop_[0], POLLIN, 0}, {master_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        if ((fds[1].revents & POLLIN) == 0) {
            return;  // the terminal hung up
        }
        const ssize_t n = read(master_, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        // Every waiter in wait_for() wakes and rechecks its predicate against the longer screen_.
        std::lock_guard lock(mutex_);
        screen_.append(buffer, static_cast<std::size_t>(n));
        drawn_.notify_all();
    }
}

std::size_t Plymouthd::mark() {
    std::lock_guard lock(mutex_);
    return screen_.size();
}

void Plymouthd::wait_for(const std::string& text, std::size_t since, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const bool seen = drawn_.wait_for(lock, timeout, [&] {
        // The search starts at since, so text drawn before the mark never matches; since <= size
        // keeps find from starting past the end.
        return since <= screen_.size() && screen_.find(text, since) != std::string::npos;
    });
    if (!seen) {
        // The last 300 bytes (all of them if fewer) go into the message so a failure shows what
        // the splash drew.
        const std::string tail = screen_.size() > 300 ? screen_.substr(screen_.size() - 300) : screen_;
        throw std::runtime_error("not on the splash within " + std::to_string(timeout.count()) + " ms: " + text +
                                 "\nend of the screen: " + tail);
    }
}

std::string Plymouthd::screen(std::size_t since) {
    std::lock_guard lock(mutex_);
    // A since at or past the end yields an empty string instead of an out_of_range from substr.
    return since < screen_.size() ? screen_.substr(since) : std::string();
}

void Plymouthd::type(const std::string& keys) {
    std::size_t done = 0;
    while (done < keys.size()) {
        // The daemon reads these bytes from its tty as keyboard input; a partial write continues
        // from done.
        const ssize_t n = write(master_, keys.data() + done, keys.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("cannot type on the terminal of plymouthd");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string Plymouthd::requests() {
    std::string types;
    // Rereads the whole debug stream each call and rebuilds the list, so the result only grows as
    // the daemon logs more.
    std::istringstream lines(read_file(debug_path_));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(LOG_PASSWORD_REQUEST) != std::string::npos) {
            types += PLY_REQUEST_PASSWORD;
        } else if (line.find(LOG_QUESTION_REQUEST) != std::string::npos) {
            types += PLY_REQUEST_QUESTION;
        }
    }
    return types;
}

char Plymouthd::wait_for_request(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string types = requests();
        // requests_waited_ counts the requests already returned: with types "*W*" after two calls,
        // the next call returns '*' at index 2; with "*W" it keeps polling every 10 ms.
        if (types.size() > requests_waited_) {
            return types[requests_waited_++];
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("plymouthd took no request within " + std::to_string(timeout.count()) +
                                     " ms; requests so far: \"" + types + "\"");
        }
        std::this_thread::sleep_for(10ms);
    }
}

bool Plymouthd::quit() {
    // A negative pid_ means not started or already ended, so a second quit (shut_down after a
    // test's own) does nothing and reports true.
    if (pid_ < 0) {
        return true;
    }
    // A wedged daemon never acknowledges the quit request, so the request itself is bounded too.
    sh("timeout " + std::to_string(QUIT_TIMEOUT.count()) + " plymouth quit >/dev/null 2>&1");
    // SIGKILL and the second reap follow only when the quit request alone did not end it; pid_ is
    // cleared either way.
    bool by_itself = reap_within(pid_, QUIT_TIMEOUT);
    if (!by_itself) {
        kill(pid_, SIGKILL);
        reap_within(pid_, QUIT_TIMEOUT);
    }
    pid_ = -1;
    return by_itself;
}

// ------------------------------------------------------------------------------- FakePlymouth

FakePlymouth::FakePlymouth(std::vector<PlyReply> replies) : replies_(std::move(replies)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name: a leading zero byte and no terminating one inside the address.
    std::memcpy(address.sun_path + 1, SOCKET_NAME, std::strlen(SOCKET_NAME));
    // The length covers the family field, the leading zero and the name only, so trailing zero
    // bytes of sun_path are not part of the abstract name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(SOCKET_NAME));
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 16) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
        // The error text is taken before close_fd can change errno; everything opened so far is
        // closed because the destructor will not run.
        const std::string why = std::strerror(errno);
        close_fd(listener_);
        close_fd(stop_[0]);
        close_fd(stop_[1]);
        throw std::runtime_error("the plymouth stand-in cannot listen: " + why);
    }
    // The thread starts only once the socket listens, so a client connecting right after
    // construction is queued, not refused.
    server_ = std::thread([this] { serve(); });
}

FakePlymouth::~FakePlymouth() {
    // Wakes serve() through the stop pipe; serve closes its client connections on the way out, and
    // the listener closes here after the join.
    [[maybe_unused]] const ssize_t n = write(stop_[1], "x", 1);
    server_.join();
    close_fd(listener_);
    close_fd(stop_[0]);
    close_fd(stop_[1]);
}

std::vector<PlyRequest> FakePlymouth::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string FakePlymouth::request_types() {
    std::lock_guard lock(mutex_);
    std::string types;
    for (const auto& r : requests_) {
        types += r.type;
    }
    return types;
}

void FakePlymouth::serve() {
    struct Connection {
        int fd;
        std::string received;
    };
    std::vector<Connection> connections;

    // Takes one whole request off the front of received, when one is there.
    auto next_request = [](std::string& received, bool& malformed) -> std::optional<PlyRequest> {
        if (received.size() < 2) {
            return std::nullopt;
        }
        PlyRequest request{received[0], std::nullopt};
        if (received[1] == ARGUMENT_NONE) {
            received.erase(0, 2);
            return request;
        }
        // Any other second byte sets malformed and returns without consuming anything; the caller
        // records it and closes the connection.
        if (received[1] != ARGUMENT_FOLLOWS) {
            malformed = true;
            return request;
        }
        if (received.size() < 3) {
            return std::nullopt;
        }
        // One unsigned length byte: an argument holds at most 255 bytes.
        const std::size_t size = static_cast<unsigned char>(received[2]);
        if (received.size() < 3 + size) {
            return std::nullopt;
        }
        std::string argument = received.substr(3, size);
        if (!argument.empty() && argument.back() == '\0') {
            argument.pop_back();
        }
        request.argument = std::move(argument);
        received.erase(0, 3 + size);
        return request;
    };

    // Records the request and answers it; false when the connection is to be closed.
    auto handle = [this](int fd, const PlyRequest& request) -> bool {
        PlyReply reply{PlyReply::Kind::answer, {}};
        bool acknowledge = true;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            // Only password and question requests take the front of replies_, in order; every
            // other type gets one REPLY_ACK byte.
            if (request.type == PLY_REQUEST_PASSWORD || request.type == PLY_REQUEST_QUESTION) {
                acknowledge = false;
                reply = PlyReply{};  // hang once the script has run out
                if (!replies_.empty()) {
                    reply = replies_.front();
                    replies_.erase(replies_.begin());
                }
            }
        }
        if (acknowledge) {
            write_all(fd, std::string(1, REPLY_ACK));
            return true;
        }
        switch (reply.kind) {
        case PlyReply::Kind::answer: {
            std::string bytes(1, REPLY_ANSWER);
            // E.g. "abc" goes out as REPLY_ANSWER, 3, 0, 0, 0, then 'a', 'b', 'c'.
            const auto size = static_cast<std::uint32_t>(reply.text.size());
            for (int i = 0; i < 4; ++i) {
                bytes += static_cast<char>((size >> (8 * i)) & 0xff);  // little-endian
            }
            write_all(fd, bytes + reply.text);
            return true;
        }
        case PlyReply::Kind::no_answer:
            write_all(fd, std::string(1, REPLY_NO_ANSWER));
            return true;
        case PlyReply::Kind::nak:
            write_all(fd, std::string(1, REPLY_NAK));
            return true;
        case PlyReply::Kind::close:
            return false;
        // Nothing is written and the connection stays open, so the client waits for a reply that
        // never comes.
        case PlyReply::Kind::hang:
            return true;
        }
        return true;
    };

    for (;;) {
        // The list is rebuilt each round: slot 0 is the stop pipe, slot 1 the listener, and slot i
        // + 2 belongs to connections[i].
        std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& c : connections) {
            fds.push_back({c.fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            // A failed accept is dropped; the listener stays in the set and is tried again next
            // round.
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                connections.push_back({fd, {}});
            }
        }
        std::vector<Connection> kept;
        // Only connections present when poll ran have a slot; one just accepted was appended after
        // them.
        const std::size_t polled = fds.size() - 2;
        for (std::size_t i = 0; i < polled; ++i) {
            Connection& c = connections[i];
            bool open = true;
            if (fds[i + 2].revents != 0) {
                char buffer[4096];
                const ssize_t n = read(c.fd, buffer, sizeof(buffer));
                // End of stream or a read error other than EINTR closes the connection; EINTR
                // keeps it open with nothing appended.
                if (n <= 0 && !(n < 0 && errno == EINTR)) {
                    open = false;
                } else if (n > 0) {
                    c.received.append(buffer, static_cast<std::size_t>(n));
                }
                bool malformed = false;
                // Handles every whole request now buffered, so several sent in one write are
                // answered in order; an unfinished one waits in received.
                while (open) {
                    auto request = next_request(c.received, malformed);
                    if (!request) {
                        break;
                    }
                    // A malformed request is recorded with its type and no argument, and the
                    // connection closes without a reply.
                    if (malformed) {
                        std::lock_guard lock(mutex_);
                        requests_.push_back(*request);
                        open = false;
                        break;
                    }
                    open = handle(c.fd, *request);
                }
            }
            if (open) {
                kept.push_back(std::move(c));
            } else {
                close(c.fd);
            }
        }
        // Connections accepted in this round have no poll entry yet.
        for (std::size_t i = polled; i < connections.size(); ++i) {
            kept.push_back(std::move(connections[i]));
        }
        // Closed connections drop out; the survivors, including those just accepted, form the next
        // round's poll list.
        connections = std::move(kept);
    }
    for (auto& c : connections) {
        close(c.fd);
    }
}

}  // namespace bed
