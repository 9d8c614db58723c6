#pragma once
// The splash in the test bed: a real plymouthd on a pseudo-terminal, and a stand-in that speaks
// plymouth's client protocol for the replies the real daemon never sends.
//
// Both listen on the abstract socket "/org/freedesktop/plymouthd", which is private to the
// sandbox's network namespace: one of them at a time per test.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace bed {

// A real plymouthd (details theme) whose terminal is a pseudo-terminal owned by the test: what
// the splash draws is read from it, and bytes typed into it are the keyboard ("secret\r" answers
// a request, "\x03" is Ctrl+C). Keys typed before a request's prompt shows are lost, so wait for
// the prompt first:
//
//     bed::Plymouthd ply;
//     const auto m = ply.mark();
//     ... start the client ...
//     ply.wait_for("Disk password", m);
//     ply.type("secret\r");
class Plymouthd {
public:
    // True when plymouthd and plymouth are installed here.
    static bool installed();

    // Starts the daemon and shows the splash (without a splash every password request is
    // answered at once with no answer). Throws std::runtime_error when it does not come up, when
    // another daemon already answers, or outside the sandbox.
    Plymouthd();
    // Quits the daemon (kills it if it must) and closes the terminal.
    ~Plymouthd();
    Plymouthd(const Plymouthd&) = delete;
    Plymouthd& operator=(const Plymouthd&) = delete;

    // How many bytes the splash has drawn so far; pass it to wait_for() or screen() to look only
    // at what comes later.
    std::size_t mark();
    // Waits until text appears in what was drawn after since. Throws std::runtime_error (with the
    // end of the screen) when it has not appeared within timeout.
    void wait_for(const std::string& text, std::size_t since = 0,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything drawn after since.
    std::string screen(std::size_t since = 0);
    // Types keys on the daemon's keyboard.
    void type(const std::string& keys);
    // Asks the daemon to quit ("plymouth quit") and waits for it to end; kills it (this one
    // process, by its id) when it does not. True when it quit by itself. The screen stays
    // readable afterwards.
    bool quit();

private:
    void read_screen();
    void shut_down();

    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable drawn_;
    std::string screen_;
    std::thread reader_;
};

// Request types of plymouth's client protocol that the conversation sends.
inline constexpr char PLY_REQUEST_PASSWORD = '*';
inline constexpr char PLY_REQUEST_QUESTION = 'W';

// What the stand-in does with one password or question request.
struct PlyReply {
    enum class Kind {
        answer,     // sends text as the answer (any bytes, any length)
        no_answer,  // the request ends without an answer (the client gets a null answer)
        nak,        // the request failed
        close,      // closes the connection, as a daemon that dies
        hang,       // never replies
    };
    Kind kind = Kind::hang;
    std::string text;

    static PlyReply answer(std::string text) { return {Kind::answer, std::move(text)}; }
    static PlyReply no_answer() { return {Kind::no_answer, {}}; }
    static PlyReply nak() { return {Kind::nak, {}}; }
    static PlyReply close() { return {Kind::close, {}}; }
};

// One request as it came over the wire.
struct PlyRequest {
    char type = 0;                        // e.g. PLY_REQUEST_PASSWORD
    std::optional<std::string> argument;  // the prompt, without its terminating zero byte
};

// A stand-in for plymouthd's client socket, served by a thread of the test process. Password and
// question requests take the scripted replies in order (and hang once they run out); every other
// request is acknowledged. Every request is recorded.
class FakePlymouth {
public:
    // Binds the abstract socket; throws std::runtime_error when it cannot.
    explicit FakePlymouth(std::vector<PlyReply> replies);
    ~FakePlymouth();
    FakePlymouth(const FakePlymouth&) = delete;
    FakePlymouth& operator=(const FakePlymouth&) = delete;

    std::vector<PlyRequest> requests();
    // The types of the requests so far, in order, e.g. "*W*".
    std::string request_types();

private:
    void serve();

    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<PlyReply> replies_;
    std::vector<PlyRequest> requests_;
    std::thread server_;
};

}  // namespace bed
