#pragma once
// The TPM part of the test bed: a software TPM inside the sandbox, passphrases sealed to it with
// the tpm2-tools, the legacy disk-key directory, and the small guards the TPM tests share (a
// captured log, a captured standard output, a PATH of chosen tools).

#include <memory>
#include <string>
#include <vector>

#include "bed/log_capture.h"

#include "unseal.h"

namespace bed {

// swtpm on 127.0.0.1:2321 of the sandbox's loopback, with a private system D-Bus and tpm2-abrmd
// in front (tests/bed/soft-tpm). The tpm2-tools and the ESAPI find it by their default search.
// Fresh TPM state for each instance; one at a time (they share the port); stopped in the destructor.
class SoftTpm {
public:
    SoftTpm();
    ~SoftTpm();
    SoftTpm(const SoftTpm&) = delete;
    SoftTpm& operator=(const SoftTpm&) = delete;

    // False when the TPM could not be started; failure() then says why.
    bool up() const { return up_; }
    const std::string& failure() const { return failure_; }

private:
    std::string dir_;
    bool up_ = false;
    std::string failure_;
};

// What to seal and under which policy.
struct SealSpec {
    std::string secret;
    std::string primary_key_alg = "rsa";
    std::string primary_hash_alg = "sha256";
    std::string pcr_list = "16";
    std::string pcr_bank = "sha256";
    std::string session_key_alg;
    std::string session_hash_alg;
    std::string pin;
};

// Seals spec.secret into out_dir (iv.bin, key.pub, key.priv, cipher.out; tests/bed/tpm-seal) and
// returns the request that unseals it, PIN included. Throws when the sealing fails.
UnsealRequest seal_passphrase(const SealSpec& spec, const std::string& out_dir);

// Extends a PCR of the sha256 bank, changing its value.
void extend_pcr(int index);

// The legacy disk-key directory "/etc/mirova/disk_key/" (in the sandbox's /etc overlay), made
// empty. Returns its path.
std::string fresh_legacy_dir();

// Points file descriptor 1 at a file until take() or the destructor, so that a test sees every
// byte that the code under test, or any child it starts, writes to standard output.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Restores standard output and returns what was written meanwhile.
    std::string take();

private:
    int saved_ = -1;
    std::string path_;
};

// A fresh directory of programs put first on PATH -- or made the whole PATH -- for the guard's
// life; the PATH before it comes back in the destructor.
class ToolPath {
public:
    enum Mode { first, only };
    explicit ToolPath(Mode mode = first);
    ~ToolPath();
    ToolPath(const ToolPath&) = delete;
    ToolPath& operator=(const ToolPath&) = delete;

    // An executable script called name.
    void script(const std::string& name, const std::string& text);
    // The program found along the PATH before this guard, linked in under its own name.
    void link(const std::string& name);
    // A stand-in that appends its name and arguments, each in brackets, as one line to the call
    // record, prints stdout_text to standard output and exits with status.
    void recorder(const std::string& name, const std::string& stdout_text = "", int status = 0);
    // The shell line with which a stand-in called name appends its call to the call record, for
    // stand-ins that do more than a recorder; and the record's path.
    std::string record_call(const std::string& name) const;
    const std::string& record_file() const { return record_; }
    // The lines the stand-ins recorded, in order; none when nothing ran.
    std::vector<std::string> calls() const;

    std::string dir;

private:
    std::string saved_path_;
    std::string record_;
};

// The seven unsealing tools, in the order the unsealing runs them.
extern const std::vector<std::string> UNSEAL_TOOLS;

}  // namespace bed
