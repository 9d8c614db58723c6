#include "legacy_key.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "path_exists.h"
#include "safe_file.h"
#include "unseal.h"

#ifndef LEGACY_SM4_PASSWORD_VALUE
#error "LEGACY_SM4_PASSWORD_VALUE must come from the build setting LEGACY_SM4_PASSWORD"
#endif

namespace {

// The files of the legacy disk-key directory, by name within it.
constexpr const char* PLAIN_KEY_NAME = "disk.key";
constexpr const char* CIPHERTEXT_NAME = "cipher.out";
constexpr const char* PUBLIC_NAME = "key.pub";
constexpr const char* PRIVATE_NAME = "key.priv";
constexpr const char* IV_NAME = "iv.bin";
constexpr const char* ALGS_NAME = "tpm2_algs.txt";
constexpr const char* PCR_BANKS_NAME = "tpm2_pcr_banks.txt";

// The longest first lines read from the directory; a longer one counts as a file that cannot be
// read. The key is a passphrase text: a page holds far more than any key the legacy scheme made
// or a person types. The algorithm and bank lists name TPM algorithms with a ":0" or ":1" flag:
// 512 bytes hold every algorithm the TPM's registry knows, each marked.
constexpr std::size_t KEY_MAX_LINE = 4096;
constexpr std::size_t ALG_LIST_MAX_LINE = 512;

constexpr const char* DEFAULT_PRIMARY_KEY_ALG = "rsa";
// The PIN under which legacy SM4 data was sealed: a build setting, never logged.
constexpr const char* SM4_PIN = LEGACY_SM4_PASSWORD_VALUE;

constexpr const char* AES = "aes";
constexpr const char* SM4 = "sm4";
constexpr const char* AES_MARK = "aes:1";
constexpr const char* SM4_MARK = "sm4:1";
constexpr const char* SHA256_MARK = "sha256:1";
constexpr const char* SM3_256_MARK = "sm3_256:1";
constexpr const char* SHA256_BANK = "sha256";
constexpr const char* SM3_256_BANK = "sm3_256";

constexpr const char* MSG_KEY_UNREADABLE = "failed to read disk.key";
constexpr const char* MSG_ALGS_UNREADABLE = "failed to read tpm2_algs.txt";
constexpr const char* MSG_ALG_EMPTY = "empty tpm2_alg";
constexpr const char* MSG_PCR_BANKS_UNREADABLE = "failed to read tpm2_pcr_banks.txt";
constexpr const char* MSG_BANK_EMPTY = "empty primary_hash_alg";

// The first line of a file of the directory. It lies in /etc, whose links are the system's own
// and are followed; but whatever stands at the name is opened without blocking and read only
// when it is a regular file (a FIFO would hold the boot, a device would be read without end),
// and no further than max_line bytes.
FirstLine read_dir_line(const std::string& path, std::size_t max_line) {
    return read_first_line_bounded(path, max_line, LinkPolicy::follow);
}

// The text of a line that was read; nothing otherwise.
std::optional<std::string> text_of(FirstLine line) {
    if (line.status != FirstLineStatus::read) {
        return std::nullopt;
    }
    return std::move(line.text);
}

// The field before the first ';' (the whole line when it holds none).
std::string first_field(const std::string& line) {
    return line.substr(0, line.find(';'));
}

bool contains(const std::string& line, const char* mark) {
    return line.find(mark) != std::string::npos;
}

// What every legacy unseal takes from the key directory and the build.
UnsealRequest legacy_request(const std::string& dir) {
    UnsealRequest request;
    request.iv_file = dir + IV_NAME;
    request.public_file = dir + PUBLIC_NAME;
    request.private_file = dir + PRIVATE_NAME;
    request.ciphertext_file = dir + CIPHERTEXT_NAME;
    request.primary_key_alg = DEFAULT_PRIMARY_KEY_ALG;
    request.pcr_list = LEGACY_PCR;
    return request;
}

// Reads the saved algorithm list. The algorithm only decides whether the road goes on; SM4 data
// alone needs another primary key and its PIN. False when the list names no algorithm.
bool choose_alg(const std::string& algs, UnsealRequest& request) {
    std::string alg;
    if (contains(algs, AES_MARK)) {
        alg = AES;
    } else if (contains(algs, SM4_MARK)) {
        alg = SM4;
        request.primary_key_alg = SM4;
        request.pin = SM4_PIN;
    } else {
        alg = first_field(algs);
    }
    return !alg.empty();
}

// The PCR bank the saved list names; empty when it names none.
std::string choose_bank(const std::string& banks) {
    if (contains(banks, SHA256_MARK)) {
        return SHA256_BANK;
    }
    if (contains(banks, SM3_256_MARK)) {
        return SM3_256_BANK;
    }
    return first_field(banks);
}

}  // namespace

std::string read_legacy_disk_key(const std::string& /*device*/) {
    // One legacy key serves the whole system, whatever volume asks.
    const std::string dir = LEGACY_DISK_KEY_DIR;

    if (path_exists(dir + PLAIN_KEY_NAME)) {
        FirstLine plain = read_dir_line(dir + PLAIN_KEY_NAME, KEY_MAX_LINE);
        if (plain.status == FirstLineStatus::unusable) {
            spdlog::error(MSG_KEY_UNREADABLE);
        }
        return text_of(std::move(plain)).value_or("");
    }
    if (!path_exists(dir + CIPHERTEXT_NAME)) {
        return "";
    }

    UnsealRequest request = legacy_request(dir);
    const std::optional<std::string> algs = text_of(read_dir_line(dir + ALGS_NAME, ALG_LIST_MAX_LINE));
    if (!algs) {
        spdlog::error(MSG_ALGS_UNREADABLE);
        return "";
    }
    if (!choose_alg(*algs, request)) {
        spdlog::error(MSG_ALG_EMPTY);
        return "";
    }
    const std::optional<std::string> banks = text_of(read_dir_line(dir + PCR_BANKS_NAME, ALG_LIST_MAX_LINE));
    if (!banks) {
        spdlog::error(MSG_PCR_BANKS_UNREADABLE);
        return "";
    }
    const std::string bank = choose_bank(*banks);
    if (bank.empty()) {
        spdlog::error(MSG_BANK_EMPTY);
        return "";
    }
    request.primary_hash_alg = bank;
    request.pcr_bank = bank;

    std::string key;
    return unseal_with_tpm2(request, key) == 0 ? key : "";
}
