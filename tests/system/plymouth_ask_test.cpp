// The splash conversation of the unlock agent, against a real plymouthd on a pseudo-terminal and,
// for replies the real daemon never sends, against a stand-in speaking its client protocol.
//
// Every conversation runs in a forked child: the answer buffer and the input mode are
// process-wide and start at zero in every call of the agent, and a conversation that hangs is
// killed after a time limit instead of blocking the run.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bed/bed.h"
#include "bed/plymouth.h"
#include "plymouth_ask.h"

namespace {

using namespace std::chrono_literals;

// What the buffer holds before the conversation, so that a test sees whether it was written.
const std::string EARLIER = "earlier";

struct Outcome {
    int result = 0;       // what ask_through_plymouth returned
    std::string answer;   // the answer buffer's text, up to its terminating zero byte
    int plain_input_mode = 0;
    bool client_left = false;  // a client in the context after the call, for the caller to free
};

// ask_through_plymouth in a child process of its own, as the agent's main calls it: a zero-filled
// context with the prompt (at most 255 bytes).
class Conversation {
public:
    explicit Conversation(const std::string& prompt) {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork");
        }
        if (pid_ == 0) {
            close(fds[0]);
            run_child(prompt, fds[1]);
        }
        close(fds[1]);
        out_ = fds[0];
    }

    ~Conversation() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // Waits for the conversation to end; throws when it has not ended within limit, a bound that
    // only ends a hung conversation (one ends in well under a second when the machine is idle).
    Outcome finish(std::chrono::milliseconds limit = 60s) {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) == 0) {
                throw std::runtime_error("the conversation did not end within " + std::to_string(limit.count()) + " ms");
            }
            char buffer[512];
            const ssize_t n = read(out_, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("the conversation's process died (status " + std::to_string(status) + ")");
        }
        Outcome o;
        if (bytes.size() != sizeof(o.result) + sizeof(o.plain_input_mode) + 1 + sizeof(AskContext::answer)) {
            throw std::runtime_error("the conversation's process reported " + std::to_string(bytes.size()) + " bytes");
        }
        std::size_t at = 0;
        std::memcpy(&o.result, bytes.data() + at, sizeof(o.result));
        at += sizeof(o.result);
        std::memcpy(&o.plain_input_mode, bytes.data() + at, sizeof(o.plain_input_mode));
        at += sizeof(o.plain_input_mode);
        o.client_left = bytes[at] != 0;
        at += 1;
        o.answer = std::string(bytes.data() + at, strnlen(bytes.data() + at, sizeof(AskContext::answer)));
        return o;
    }

private:
    [[noreturn]] static void run_child(const std::string& prompt, int out) {
        AskContext ctx;
        std::memset(&ctx, 0, sizeof(ctx));
        std::memcpy(ctx.prompt, prompt.data(), std::min(prompt.size(), PROMPT_BUFFER_SIZE - 1));
        std::memcpy(ctx.answer, EARLIER.c_str(), EARLIER.size() + 1);
        const int result = ask_through_plymouth(&ctx);
        const char client_left = ctx.client != nullptr ? 1 : 0;
        std::string report(reinterpret_cast<const char*>(&result), sizeof(result));
        report.append(reinterpret_cast<const char*>(&ctx.plain_input_mode), sizeof(ctx.plain_input_mode));
        report += client_left;
        report.append(ctx.answer, sizeof(ctx.answer));
        const bool written = write(out, report.data(), report.size()) == static_cast<ssize_t>(report.size());
        _exit(written ? 0 : 1);
    }

    pid_t pid_ = -1;
    int out_ = -1;
};

const std::string PROMPT = "Please input password for full disk.";

// ------------------------------------------------------------------------------ real daemon

class RealSplash : public testing::Test {
protected:
    void SetUp() override {
        BED_REQUIRE(bed::Plymouthd::installed(), "plymouthd is not installed");
        ply_ = std::make_unique<bed::Plymouthd>();
    }
    std::unique_ptr<bed::Plymouthd> ply_;
};

struct KeyCase {
    std::string name;
    std::vector<std::string> keys;  // typed one after another, each once its request is there
    std::string requests;           // types of the requests the daemon took, in order
    std::string answer;
    int plain_input_mode;
    bool answer_on_screen;          // shown as typed (question) or hidden (password)
};

TEST_F(RealSplash, TypedAnswerComesBackInTheModeThatCtrlCSelects) {
    const std::vector<KeyCase> cases = {
        {"masked", {"s3cret pw\r"}, "*", "s3cret pw", 0, false},
        {"Ctrl+C asks a plain question", {"\x03", "plain text\r"}, "*W", "plain text", 1, true},
        {"a second Ctrl+C asks for a password again", {"\x03", "\x03", "hidden pw\r"}, "*W*", "hidden pw", 0, false},
        {"empty", {"\r"}, "*", "", 0, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const KeyCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // A prompt of its own, so that nothing an earlier case drew is taken for this one.
        const std::string prompt = PROMPT + " (" + std::to_string(i) + ")";
        const std::size_t start = ply_->mark();
        std::size_t since = start;
        std::string requests;
        Conversation conversation(prompt);
        for (const auto& keys : c.keys) {
            requests += ply_->wait_for_request();
            ply_->wait_for(prompt + ":", since);  // every request shows the same prompt
            since = ply_->mark();
            ply_->type(keys);
        }
        const Outcome o = conversation.finish();
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.answer, c.answer);
        EXPECT_EQ(o.plain_input_mode, c.plain_input_mode);
        EXPECT_EQ(requests, c.requests);
        // The splash draws each key as it comes: the text itself on a question, a '*' on a
        // password request.
        ply_->wait_for(prompt + ":" + (c.answer_on_screen ? c.answer : std::string(c.answer.size(), '*')), start);
        if (!c.answer_on_screen && !c.answer.empty()) {
            EXPECT_EQ(ply_->screen(start).find(c.answer), std::string::npos) << ply_->screen(start);
        }
    }
}

TEST_F(RealSplash, QuitDuringARequestEndsTheLoopWithOne) {
    Conversation conversation(PROMPT);
    ASSERT_EQ(ply_->wait_for_request(), bed::PLY_REQUEST_PASSWORD);
    ASSERT_TRUE(ply_->quit());
    const Outcome o = conversation.finish();
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.answer, EARLIER);
    EXPECT_EQ(o.plain_input_mode, 0);
}

// The length byte of plymouth's request carries the prompt with its zero byte: 254 bytes is the
// longest prompt that fits, and a full buffer of 255 is cut to it instead of wedging the daemon.
TEST_F(RealSplash, LongestPromptsGoThrough) {
    const std::string fits_a = std::string(MAX_PROMPT_LENGTH - 4, 'a') + "TAIL";
    const std::string fits_b = std::string(MAX_PROMPT_LENGTH - 4, 'b') + "TAIL";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fits_a, fits_a},        // 254 bytes: shown whole
        {fits_b + "Z", fits_b},  // 255 bytes: its last byte is cut
    };
    for (const auto& [prompt, shown] : cases) {
        SCOPED_TRACE(prompt.size());
        const std::size_t start = ply_->mark();
        Conversation conversation(prompt);
        ASSERT_EQ(ply_->wait_for_request(), bed::PLY_REQUEST_PASSWORD);
        ply_->wait_for(shown + ":", start);
        ply_->type("ok\r");
        const Outcome o = conversation.finish();
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.answer, "ok");
    }
    // The daemon still serves requests.
    Conversation conversation(PROMPT);
    ASSERT_EQ(ply_->wait_for_request(), bed::PLY_REQUEST_PASSWORD);
    ply_->type("after\r");
    EXPECT_EQ(conversation.finish().answer, "after");
}

TEST(NoSplash, ConnectionFailsAndNothingIsAsked) {
    // The sandbox's network namespace is private, so no daemon listens on the socket.
    ASSERT_NE(bed::sh("plymouth --ping").status, 0);
    Conversation conversation(PROMPT);
    const Outcome o = conversation.finish();
    EXPECT_EQ(o.result, -1);
    EXPECT_FALSE(o.client_left);  // freed within the call
    EXPECT_EQ(o.answer, EARLIER);
    EXPECT_EQ(o.plain_input_mode, 0);
}

// -------------------------------------------------------------------------------- stand-in

using bed::PlyReply;

struct ReplyCase {
    std::string name;
    std::vector<PlyReply> replies;
    int result;
    std::string answer;
    int plain_input_mode;
    std::string requests;  // types of the requests that came, in order
};

TEST(SplashStandIn, RepliesTheRealDaemonNeverSends) {
    const std::string a128(MAX_ANSWER_LENGTH, 'a');
    const std::string b128(MAX_ANSWER_LENGTH, 'b');
    const std::string ctrl_c = "\x03";
    const std::vector<ReplyCase> cases = {
        {"answer of 128 bytes", {PlyReply::answer(a128)}, 0, a128, 0, "*"},
        {"answer of 129 bytes", {PlyReply::answer(a128 + "a")}, 1, EARLIER, 0, "*"},
        {"empty answer", {PlyReply::answer("")}, 0, "", 0, "*"},
        {"no answer", {PlyReply::no_answer()}, 1, EARLIER, 0, "*"},
        {"failed request", {PlyReply::nak()}, 1, EARLIER, 0, "*"},
        {"daemon gone", {PlyReply::close()}, 1, EARLIER, 0, "*"},
        {"Ctrl+C alone", {PlyReply::answer(ctrl_c), PlyReply::nak()}, 1, "", 1, "*W"},
        {"Ctrl+C then a plain answer", {PlyReply::answer(ctrl_c), PlyReply::answer("yes")}, 0, "yes", 1, "*W"},
        {"Ctrl+C with 128 bytes", {PlyReply::answer(ctrl_c + b128), PlyReply::nak()}, 1, b128, 1, "*W"},
        {"Ctrl+C with 129 bytes", {PlyReply::answer(ctrl_c + b128 + "b")}, 1, EARLIER, 0, "*"},
        {"Ctrl+C twice asks masked again",
         {PlyReply::answer(ctrl_c), PlyReply::answer(ctrl_c), PlyReply::answer("pw")}, 0, "pw", 0, "*W*"},
        {"longer then shorter Ctrl+C text, then a failure",
         {PlyReply::answer(ctrl_c + "longer text"), PlyReply::answer(ctrl_c + "s"), PlyReply::nak()}, 1, "s", 0, "*W*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bed::FakePlymouth fake(c.replies);
        Conversation conversation(PROMPT);
        const Outcome o = conversation.finish();
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.answer, c.answer);
        EXPECT_EQ(o.plain_input_mode, c.plain_input_mode);
        EXPECT_EQ(fake.request_types(), c.requests);
        EXPECT_FALSE(o.client_left);
        for (const auto& r : fake.requests()) {
            EXPECT_EQ(r.argument, PROMPT);  // every request shows the same prompt
        }
    }
}

// What reaches the daemon is at most 254 bytes, on the first request and on those asked again
// after Ctrl+C.
TEST(SplashStandIn, PromptIsCutToWhatTheLengthByteCarries) {
    const std::string prompt254(MAX_PROMPT_LENGTH, 'p');
    for (const std::string& prompt : {prompt254, prompt254 + "Z"}) {
        SCOPED_TRACE(prompt.size());
        bed::FakePlymouth fake({PlyReply::answer("\x03"), PlyReply::answer("\x03"), PlyReply::answer("pw")});
        Conversation conversation(prompt);
        const Outcome o = conversation.finish();
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.answer, "pw");
        const auto requests = fake.requests();
        ASSERT_EQ(requests.size(), 3u);
        for (const auto& r : requests) {
            EXPECT_EQ(r.argument, prompt254);
        }
    }
}

}  // namespace
