#pragma once
#include <cstddef>

struct _ply_event_loop;
struct _ply_boot_client;

inline constexpr std::size_t PROMPT_BUFFER_SIZE = 256;
inline constexpr std::size_t MAX_ANSWER_LENGTH = 128;
// plymouth's wire format carries the prompt length (with its NUL) in one byte: a prompt of 255
// bytes wraps it to 0 and hangs the daemon, longer ones abort the client library.
inline constexpr std::size_t MAX_PROMPT_LENGTH = 254;

// One conversation with the splash daemon. The handlers get it as their user data and leave the
// answer in it: there is no other place the passphrase passes through.
struct AskContext {
    // The conversation's loop and client, owned by ask_through_plymouth and set only while it runs.
    _ply_event_loop* loop;
    _ply_boot_client* client;
    char prompt[PROMPT_BUFFER_SIZE];
    // The last answer with its terminating zero byte; untouched until an answer arrives.
    char answer[MAX_ANSWER_LENGTH + 1];
    // 1 while the typed characters are shown (switched by Ctrl+C), else 0.
    int plain_input_mode;
};

void on_ask_answer(void* user_data, const char* answer, _ply_boot_client* client);
void on_ask_failed(void* user_data, _ply_boot_client* client);

// Connects to the splash daemon and asks for a masked password with ctx->prompt, then runs the
// event loop until a handler ends it, with the answer in ctx->answer. Returns -1 when the
// connection fails (nothing asked), else the loop's exit code. The loop and the client are freed
// before it returns, and ctx->loop and ctx->client are then null.
int ask_through_plymouth(AskContext* ctx);
