// brix-askpass: the key script of a crypttab entry. One call serves one attempt to open one
// volume: it finds a passphrase and writes it to standard output, from which the boot scripts
// feed the opening of the volume. Standard output therefore carries nothing but that passphrase
// (or the usage text); every message goes to the log file.

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <libcryptsetup.h>
#include <libintl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "block_device.h"
#include "crypttab.h"
#include "legacy_key.h"
#include "locale_env.h"
#include "log.h"
#include "luks_device.h"
#include "plymouth_ask.h"
#include "safe_file.h"
#include "state_files.h"
#include "status.h"
#include "std_fds.h"
#include "token.h"
#include "unseal.h"

namespace {

constexpr const char* USAGE_TEXT =
    "brix-askpass [[keyfile] <[name] [device] [crypttab_options]>] | --prompt [prompt]\n";
constexpr const char* PROMPT_OPTION = "--prompt";

constexpr const char* ENV_NAME = "CRYPTTAB_NAME";
constexpr const char* ENV_SOURCE = "CRYPTTAB_SOURCE";
constexpr const char* ENV_OPTIONS = "CRYPTTAB_OPTIONS";
constexpr const char* ENV_LANG = "LANG";
constexpr const char* ENV_LOCALES = "locales";
constexpr const char* ENV_LANGUAGE = "LANGUAGE";

constexpr const char* TPM2_DEVICE_OPTION = "tpm2-device";
constexpr const char* TPM2_DEVICE_AUTO = "auto";
constexpr const char* TOKEN_PIN_NONE = "0";
constexpr const char* TOKEN_PIN_ASKED = "1";

// A volume labelled so is the system disk: its prompts speak of the whole disk.
constexpr const char* SYSTEM_LABEL = "System";
constexpr const char* RECOVERY_VOLUME_TEXT = "/";

constexpr const char* MSG_LOCALES_ENV = "locales env: {} {}";
constexpr const char* MSG_FULL_DISK = "full disk";
constexpr const char* MSG_PASSWORD_PROMPT =
    "Please input password for %s. Switch between mask or plain input via Ctrl+c.";
constexpr const char* MSG_PIN_PROMPT =
    "Please input PIN for %s. Switch between mask or plain input via Ctrl+c.";
constexpr const char* MSG_RECOVERY_PROMPT =
    "Please input recovery key for %s. Switch between mask or plain input via Ctrl+c.";

constexpr int EXIT_PASSPHRASE_WRITTEN = 0;
constexpr int EXIT_FAILED = 255;

// Writes the bytes exactly as they are: no buffering, no line end. A short write is continued.
// True only when every byte went out: the caller reads the exit status as "a passphrase was
// given", so a full device or a reader that has gone (a closed pipe, which must not end the
// program before it can say so) is a failure. Every road that gives a passphrase writes it here.
bool give_passphrase(const std::string& passphrase) {
    return write_all_no_sigpipe(STDOUT_FILENO, passphrase.data(), passphrase.size());
}

// True when some keyslot of the volume, bound to a segment or not, accepts the passphrase. The
// test activates nothing, and each test gets a handle of its own that ends with it.
bool volume_accepts(const std::string& source, const std::string& passphrase) {
    LuksDevice device(source);
    if (!device.load()) {
        return false;
    }
    return crypt_activate_by_passphrase(device.handle(), nullptr, CRYPT_ANY_SLOT, passphrase.data(),
                                        passphrase.size(), CRYPT_ACTIVATE_ALLOW_UNBOUND_KEY) >= 0;
}

// Copies text into the prompt, cut so that plymouth can carry it (see MAX_PROMPT_LENGTH).
void set_prompt(AskContext& ask, const std::string& text) {
    std::memset(ask.prompt, 0, sizeof(ask.prompt));
    std::memcpy(ask.prompt, text.data(), std::min(text.size(), MAX_PROMPT_LENGTH));
}

// The translated message with the volume text in its one "%s". The catalogue's translations are
// checked printf formats of the same shape as the message ids.
void compose_prompt(AskContext& ask, const char* message_id, const std::string& volume_text) {
    std::memset(ask.prompt, 0, sizeof(ask.prompt));
    std::snprintf(ask.prompt, MAX_PROMPT_LENGTH + 1, gettext(message_id), volume_text.c_str());
}

// How a prompt names the volume: the whole disk for the system volume, else otherwise.
std::string volume_text(const std::string& label, const std::string& otherwise) {
    return label == SYSTEM_LABEL ? std::string(gettext(MSG_FULL_DISK)) : otherwise;
}

// When the boot environment gives no LANG, the language chosen at install time comes in
// "locales" (e.g. "de_DE.UTF-8"); LANGUAGE takes its part before the encoding.
void apply_locales_fallback() {
    const char* locales = std::getenv(ENV_LOCALES);
    if (std::getenv(ENV_LANG) != nullptr || locales == nullptr) {
        return;
    }
    const std::string value = locales;
    const std::string language = value.substr(0, value.find('.'));
    setenv(ENV_LANG, value.c_str(), 1);
    setenv(ENV_LANGUAGE, language.c_str(), 1);
    spdlog::info(MSG_LOCALES_ENV, value, language);
    std::setlocale(LC_ALL, "");
    textdomain(TEXT_DOMAIN);
}

// Chooses the unlock mode from the option "tpm2-device" and the volume's token; nothing when the
// call must end (a value other than "auto", no usable token, a "pin" that is neither "0" nor "1").
std::optional<UnlockMode> choose_unlock_mode(const CrypttabOptions& options, const std::string& source,
                                             Tpm2TokenFields& token) {
    const auto option = options.find(TPM2_DEVICE_OPTION);
    if (option == options.end()) {
        return UNLOCK_PASSWORD;
    }
    if (option->second != TPM2_DEVICE_AUTO) {
        return std::nullopt;
    }
    token = parse_tpm2_token(find_tpm2_token_json(source));
    if (token.empty()) {
        write_encrypt_status(STATUS_CLEARED);
        return std::nullopt;
    }
    const auto pin = token.find(TOKEN_FIELD_PIN);
    if (pin != token.end() && pin->second == TOKEN_PIN_NONE) {
        return UNLOCK_TPM;
    }
    if (pin != token.end() && pin->second == TOKEN_PIN_ASKED) {
        return UNLOCK_TPM_PIN;
    }
    return std::nullopt;
}

std::string field(const Tpm2TokenFields& token, const char* key) {
    const auto entry = token.find(key);
    return entry == token.end() ? std::string() : entry->second;
}

// The token's passphrase, unsealed with the PIN that was typed (TPM with PIN) or none. The result
// of the unseal is not consulted: a failed unseal leaves what it read, or nothing, and an empty
// answer is counted like any refused one until the recovery key is asked. The answer ends at its
// first zero byte and holds at most MAX_ANSWER_LENGTH bytes.
std::string unseal_answer(const Tpm2TokenFields& token, UnlockMode mode, const std::string& typed) {
    const UnsealRequest request{
        .iv_file = field(token, TOKEN_FIELD_IV),
        .public_file = field(token, TOKEN_FIELD_KEY_PUB),
        .private_file = field(token, TOKEN_FIELD_KEY_PRIV),
        .ciphertext_file = field(token, TOKEN_FIELD_ENC),
        .primary_key_alg = field(token, TOKEN_FIELD_PRIMARY_KEY_ALG),
        .primary_hash_alg = field(token, TOKEN_FIELD_PRIMARY_HASH_ALG),
        .pcr_list = field(token, TOKEN_FIELD_PCR),
        .pcr_bank = field(token, TOKEN_FIELD_PCR_BANK),
        .session_key_alg = field(token, TOKEN_FIELD_SESSION_KEY_ALG),
        .session_hash_alg = field(token, TOKEN_FIELD_SESSION_HASH_ALG),
        .pin = mode == UNLOCK_TPM_PIN ? typed : std::string(),
    };
    std::string plaintext;
    unseal_with_tpm2(request, plaintext);
    return std::string(plaintext.c_str(), strnlen(plaintext.c_str(), MAX_ANSWER_LENGTH));
}

// What one call of the crypttab form was given: the entry's name, its source resolved, and its
// options. The prompt form leaves all three empty.
struct CallEntry {
    std::string name;
    std::string source;
    std::string options_text;
};

// The crypttab entry from the environment; nothing when a variable is missing.
std::optional<CallEntry> read_crypttab_entry() {
    const char* env_name = std::getenv(ENV_NAME);
    const char* env_source = std::getenv(ENV_SOURCE);
    const char* env_options = std::getenv(ENV_OPTIONS);
    if (env_name == nullptr || env_source == nullptr || env_options == nullptr) {
        return std::nullopt;
    }
    // A crypttab entry may name its source by UUID= or PARTUUID=: every road below tests,
    // labels and reads the token of the device that the name resolves to (a name that does
    // not resolve stays as written).
    return CallEntry{env_name, resolve_device_path(env_source), env_options};
}

// A passphrase known without asking: the legacy disk key, or one typed for another volume, which
// serves one further volume. The exit status when one was written or its write failed, nothing
// when there is none. Once the cached passphrase went out whole the cache is rewritten with this
// volume and the answer not yet asked, which is empty; a failed write leaves the cache for the
// next call.
std::optional<int> answer_known_passphrase(const CallEntry& entry, const AskContext& ask) {
    const std::string legacy_key = read_legacy_disk_key(entry.source);
    if (!legacy_key.empty()) {
        write_crypt_mode(UNLOCK_TPM);
        if (volume_accepts(entry.source, legacy_key)) {
            return give_passphrase(legacy_key) ? EXIT_PASSPHRASE_WRITTEN : EXIT_FAILED;
        }
    }
    if (const auto cached = cached_password_for_other_volume(entry.name)) {
        if (!give_passphrase(*cached)) {
            return EXIT_FAILED;
        }
        write_password_cache(entry.name, ask.answer);
        return EXIT_PASSPHRASE_WRITTEN;
    }
    return std::nullopt;
}

// Puts the question for the mode in the prompt, records the mode, and from the sixth call in a
// row for this volume asks for the recovery key instead. Returns the mode that is asked.
UnlockMode prepare_question(const CallEntry& entry, UnlockMode mode, AskContext& ask) {
    if (mode == UNLOCK_PASSWORD || mode == UNLOCK_TPM_PIN) {
        const std::string label = get_blkid_tag(entry.source, LABEL_TAG);
        compose_prompt(ask, mode == UNLOCK_PASSWORD ? MSG_PASSWORD_PROMPT : MSG_PIN_PROMPT,
                       volume_text(label, label.empty() ? entry.source : label));
    }
    write_crypt_mode(mode);
    if (count_unlock_try(entry.name) > RECOVERY_AFTER_TRIES) {
        mode = UNLOCK_RECOVERY;
        const std::string label = get_blkid_tag(entry.source, LABEL_TAG);
        compose_prompt(ask, MSG_RECOVERY_PROMPT, volume_text(label, RECOVERY_VOLUME_TEXT));
    }
    return mode;
}

// Asks on the boot splash (every mode but the TPM without PIN), unseals for the TPM modes, and
// writes the answer; once it went out whole, the crypttab form also keeps it in the password
// cache.
int ask_and_answer(const CallEntry& entry, bool prompt_form, UnlockMode mode, const Tpm2TokenFields& token,
                   AskContext& ask) {
    int exit_status = EXIT_PASSPHRASE_WRITTEN;
    if (mode != UNLOCK_TPM && ask_through_plymouth(&ask) == -1) {
        exit_status = EXIT_FAILED;
    } else {
        std::string answer(ask.answer);
        if (mode == UNLOCK_TPM || mode == UNLOCK_TPM_PIN) {
            answer = unseal_answer(token, mode, answer);
        }
        if (!give_passphrase(answer)) {
            exit_status = EXIT_FAILED;
        } else if (!prompt_form) {
            write_password_cache(entry.name, answer);
        }
    }
    return exit_status;
}

int run(int argc, char** argv) {
    init_logging('f');
    load_locale_environment(LOCALE_FILE);

    const bool prompt_form = argc >= 3 && std::strcmp(argv[1], PROMPT_OPTION) == 0;
    if (argc != 2 && !prompt_form) {
        // The call fails whether or not the usage text could be written.
        write_all_no_sigpipe(STDOUT_FILENO, USAGE_TEXT, std::strlen(USAGE_TEXT));
        return EXIT_FAILED;
    }
    AskContext ask{};
    CallEntry entry;
    if (prompt_form) {
        set_prompt(ask, argv[2]);
    } else {
        apply_locales_fallback();
        auto read = read_crypttab_entry();
        if (!read) {
            return EXIT_FAILED;
        }
        entry = std::move(*read);
        if (const auto known = answer_known_passphrase(entry, ask)) {
            return *known;
        }
    }

    // The empty passphrase of the keyslot the encryption driver creates, which the caller reads as
    // a line: one newline.
    if (volume_accepts(entry.source, "")) {
        return give_passphrase("\n") ? EXIT_PASSPHRASE_WRITTEN : EXIT_FAILED;
    }

    const CrypttabOptions options = parse_crypttab_options(entry.options_text);
    Tpm2TokenFields token;
    UnlockMode mode = UNLOCK_PROMPT;
    if (!prompt_form) {
        const auto chosen = choose_unlock_mode(options, entry.source, token);
        if (!chosen) {
            return EXIT_FAILED;
        }
        mode = *chosen;
    }
    mode = prepare_question(entry, mode, ask);
    return ask_and_answer(entry, prompt_form, mode, token, ask);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened. Without a standard output no passphrase can be given: the call
    // ends before it asks, caches or counts anything, and before anything it opens could take
    // descriptor 1 and receive the answer (the splash daemon's socket would). A closed input or
    // error stream is filled, so that no file, device or socket opened later takes its number.
    if (!descriptor_open(STDOUT_FILENO)) {
        return EXIT_FAILED;
    }
    fill_closed_standard_fds({STDIN_FILENO, STDERR_FILENO});
    try {
        return run(argc, argv);
    } catch (...) {
        // Only memory exhaustion gets here; the caller must not read half a passphrase as whole.
        return EXIT_FAILED;
    }
}
