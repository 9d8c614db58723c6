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

// Request types of plymouth's client protocol that the conversation sends.
inline constexpr char PLY_REQUEST_PASSWORD = '*';
inline constexpr char PLY_REQUEST_QUESTION = 'W';

// A real plymouthd (details theme) whose terminal is a pseudo-terminal owned by the test: what
// the splash draws is read from it, and bytes typed into it are the keyboard ("secret\r" answers
// a request, "\x03" is Ctrl+C). Keys typed before the daemon has a request are lost, so wait for
// each request first:
//
//     bed::Plymouthd ply;
//     const auto m = ply.mark();
//     ... start the client ...
//     EXPECT_EQ(ply.wait_for_request(), bed::PLY_REQUEST_PASSWORD);
//     ply.wait_for("Disk password:", m);   // what the splash shows
//     ply.type("secret\r");
//
// Waiting for the prompt on the screen alone is not enough when an earlier request had the same
// prompt: the splash draws the prompt again with every key, and such a late redraw may be taken
// for the new request.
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
    // The default bounds only end a test whose client hangs: far above what a loaded 2-core
    // machine running the sanitizer build needs to start a client and draw its prompt.
    void wait_for(const std::string& text, std::size_t since = 0,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Everything drawn after since.
    std::string screen(std::size_t since = 0);
    // Types keys on the daemon's keyboard.
    void type(const std::string& keys);
    // Waits until the daemon has taken the next password or question request (the first not
    // waited for yet) and returns its type (PLY_REQUEST_PASSWORD or PLY_REQUEST_QUESTION). Keys
    // typed from then on answer it. Throws std::runtime_error when none comes within timeout.
    char wait_for_request(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The types of all password and question requests the daemon has taken, in order ("*W*").
    std::string requests();
    // Asks the daemon to quit ("plymouth quit") and waits for it to end; kills it (this one
    // process, by its id) when it does not. True when it quit by itself. The screen stays
    // readable afterwards.
    bool quit();

private:
    void read_screen();
    void shut_down();

    pid_t pid_ = -1;
    std::string debug_path_;  // the daemon's debug stream, which logs every request it takes
    std::size_t requests_waited_ = 0;
    int master_ = -1;
    int slave_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable drawn_;
    std::string screen_;
    std::thread reader_;
};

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
