// The legacy disk-key directory: any contents of its files. A plain key file gives its first
// line (none, and a line that names it, when that line is longer than any key); without it and
// without a sealed key there is no key; with a sealed key the two algorithm files decide whether
// the unsealing is tried (no TPM tool can start here, so it never succeeds); a list longer than
// any list counts as unreadable. The directory has a fixed path under /etc: it lives in a
// private tmpfs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "legacy_key.h"

namespace {

const std::string DIR = LEGACY_DISK_KEY_DIR;

// The longest first lines read: a key, and an algorithm or bank list.
constexpr std::size_t KEY_MAX_LINE = 4096;
constexpr std::size_t LIST_MAX_LINE = 512;

bool fits(const std::string& content, std::size_t max_line) {
    return fuzz::first_line(content).size() <= max_line;
}

// What the algorithm line names: a known mark, else the text before the first ';'.
std::string named(const std::string& line, const char* mark_a, const char* mark_b) {
    if (line.find(mark_a) != std::string::npos || line.find(mark_b) != std::string::npos) {
        return "known";
    }
    return line.substr(0, line.find(';'));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::private_mounts({"/etc", "/tmp"}, *argc, *argv);
    fuzz::check(mkdir("/etc/mirova", 0755) == 0 && mkdir(DIR.c_str(), 0700) == 0, "key directory");
    // The TPM tools are looked up along PATH: here they are nowhere.
    setenv("PATH", "/nonexistent", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One flag byte says which files exist; then disk.key, tpm2_algs.txt, tpm2_pcr_banks.txt.
    if (size == 0) {
        return 0;
    }
    const unsigned flags = data[0];
    const std::vector<std::string> parts = fuzz::split_parts(fuzz::as_text(data + 1, size - 1), 3);
    const bool plain = flags & 1;
    const bool sealed = flags & 2;
    const bool algs = flags & 4;
    const bool banks = flags & 8;
    fuzz::put_file(DIR + "disk.key", parts[0], plain);
    fuzz::put_file(DIR + "cipher.out", "sealed", sealed);
    fuzz::put_file(DIR + "tpm2_algs.txt", parts[1], algs);
    fuzz::put_file(DIR + "tpm2_pcr_banks.txt", parts[2], banks);

    const auto log = fuzz::capture_log();
    const std::string key = read_legacy_disk_key("/dev/sda1");
    if (plain && !fits(parts[0], KEY_MAX_LINE)) {
        fuzz::check(key.empty(), "no key from a line longer than any key");
        fuzz::check(log->lines == std::vector<std::string>{"failed to read disk.key"}, "overlong key named");
        return 0;
    }
    if (plain) {
        fuzz::check(key == fuzz::first_line(parts[0]), "plain key is the first line");
        fuzz::check(log->lines.empty(), "plain key read without a word");
        return 0;
    }
    fuzz::check(key.empty(), "no key without a plain key file here");
    if (!sealed) {
        fuzz::check(log->lines.empty(), "no key directory content, no word");
        return 0;
    }
    const auto first_error = [&]() { return log->lines.empty() ? std::string() : log->lines.front(); };
    if (!algs || !fits(parts[1], LIST_MAX_LINE)) {
        fuzz::check(first_error() == "failed to read tpm2_algs.txt", "algorithms file missing", first_error());
        return 0;
    }
    if (named(fuzz::first_line(parts[1]), "aes:1", "sm4:1").empty()) {
        fuzz::check(first_error() == "empty tpm2_alg", "empty algorithm", first_error());
        return 0;
    }
    if (!banks || !fits(parts[2], LIST_MAX_LINE)) {
        fuzz::check(first_error() == "failed to read tpm2_pcr_banks.txt", "bank file missing", first_error());
        return 0;
    }
    if (named(fuzz::first_line(parts[2]), "sha256:1", "sm3_256:1").empty()) {
        fuzz::check(first_error() == "empty primary_hash_alg", "empty bank", first_error());
        return 0;
    }
    // Both files name something: the unsealing was tried (its first tool logged) and failed.
    bool tried = false;
    for (const std::string& line : log->lines) {
        tried = tried || line.rfind("tpm2_", 0) == 0;
    }
    fuzz::check(tried, "unsealing tried");
    for (const char* refusal : {"failed to read tpm2_algs.txt", "empty tpm2_alg", "failed to read tpm2_pcr_banks.txt",
                                "empty primary_hash_alg"}) {
        fuzz::check(!fuzz::logged(*log, refusal), "unsealing tried", refusal);
    }
    return 0;
}
