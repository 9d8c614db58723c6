#include "plymouth_ask.h"

#include <cstring>

// The client library's headers are plain C without linkage guards.
extern "C" {
#include <ply-boot-client.h>
#include <ply-event-loop.h>
}

#include "owned.h"

// The leak checker of the sanitizer build: GCC says so with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define LEAK_CHECKED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LEAK_CHECKED_BUILD 1
#endif
#endif
#ifdef LEAK_CHECKED_BUILD
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The answer that plymouth sends when the user presses Ctrl+C: the switch between masked and
// plain input.
constexpr char CTRL_C = '\003';

using EventLoop = CHandle<ply_event_loop_t, ply_event_loop_free>;
using BootClient = CHandle<ply_boot_client_t, ply_boot_client_free>;

constexpr int LOOP_ANSWERED = 0;
constexpr int LOOP_FAILED = 1;

// Sends one request with the context's prompt: a question (typed characters shown) in plain
// mode, a password request (typed characters hidden) otherwise. The prompt buffer may hold up to
// 255 bytes, but a prompt of 255 bytes wraps plymouth's one-byte length field and wedges the
// daemon, so what is sent is cut to MAX_PROMPT_LENGTH. The library copies the text when it
// queues the request, so a copy on the stack is enough.
void ask(AskContext* ctx, bool plain) {
#ifdef LEAK_CHECKED_BUILD
    // The client library never frees a request once it is answered, and the request has no name
    // that a suppression could match (the library's stack shows only an unnamed function of its
    // own): what the library allocates while it queues the request is left out of the leak
    // check, and nothing else is.
    const __lsan::ScopedDisabler library_keeps_answered_requests;
#endif
    char prompt[MAX_PROMPT_LENGTH + 1] = {};
    std::memcpy(prompt, ctx->prompt, strnlen(ctx->prompt, MAX_PROMPT_LENGTH));
    if (plain) {
        ply_boot_client_ask_daemon_question(ctx->client, prompt, on_ask_answer, on_ask_failed, ctx);
    } else {
        ply_boot_client_ask_daemon_for_password(ctx->client, prompt, on_ask_answer, on_ask_failed, ctx);
    }
}

// Stores text of length bytes (at most MAX_ANSWER_LENGTH) with its terminating zero byte.
void store_answer(AskContext* ctx, const char* text, std::size_t length) {
    std::memcpy(ctx->answer, text, length);
    ctx->answer[length] = '\0';
}

}  // namespace

void on_ask_answer(void* user_data, const char* answer, _ply_boot_client* /*client*/) {
    auto* ctx = static_cast<AskContext*>(user_data);
    if (answer == nullptr) {
        ply_event_loop_exit(ctx->loop, LOOP_FAILED);
        return;
    }
    const std::size_t length = std::strlen(answer);
    if (answer[0] != CTRL_C) {
        if (length > MAX_ANSWER_LENGTH) {
            ply_event_loop_exit(ctx->loop, LOOP_FAILED);
            return;
        }
        store_answer(ctx, answer, length);
        ply_event_loop_exit(ctx->loop, LOOP_ANSWERED);
        return;
    }
    // Ctrl+C: keep the text that came after it, switch the input mode and ask the same question
    // again; the loop goes on waiting for that answer.
    if (length - 1 > MAX_ANSWER_LENGTH) {
        ply_event_loop_exit(ctx->loop, LOOP_FAILED);
        return;
    }
    store_answer(ctx, answer + 1, length - 1);
    ctx->plain_input_mode = ctx->plain_input_mode == 0 ? 1 : 0;
    ask(ctx, ctx->plain_input_mode == 1);
}

void on_ask_failed(void* user_data, _ply_boot_client* /*client*/) {
    auto* ctx = static_cast<AskContext*>(user_data);
    ply_event_loop_exit(ctx->loop, LOOP_FAILED);
}

int ask_through_plymouth(AskContext* ctx) {
    BootClient client(ply_boot_client_new());
    if (!ply_boot_client_connect(client.get(), nullptr, nullptr)) {
        return -1;
    }
    // Made only once there is a daemon to talk to: the library refuses to free a loop that
    // never ran (it still watches its own signal pipe then).
    EventLoop loop(ply_event_loop_new());
    ply_boot_client_attach_to_event_loop(client.get(), loop.get());
    ctx->loop = loop.get();
    ctx->client = client.get();
    // The first request of a call is always masked.
    ask(ctx, false);
    const int result = ply_event_loop_run(loop.get());
    // Freeing the client fails what it still holds queued through on_ask_failed, which ends the
    // context's loop (ended already): so the client goes first, while the loop is still there
    // and in the context. Nothing is left in the context for the caller to free.
    client.reset();
    loop.reset();
    ctx->loop = nullptr;
    ctx->client = nullptr;
    return result;
}
