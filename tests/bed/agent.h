#pragma once
// The unlock agent in the test bed: a LUKS2 volume with the keyslots the agent's roads open, the
// agent run as the boot scripts run a key script, and what a caller can see afterwards (its
// standard output and exit status, the state files in /tmp, its log files).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bed/bed.h"
#include "bed/plymouth.h"

namespace bed {

// Secrets of the agent tests. Each is distinct, so a log line that holds one is caught.
inline constexpr const char* VOLUME_PASSWORD = "typed-Pass-7391";
inline constexpr const char* VOLUME_RECOVERY_KEY = "recovery-Key-2468";
inline constexpr const char* LEGACY_KEY = "legacy-Key-1357";
inline constexpr const char* CACHED_PASSWORD = "cached-Pass-5519";
inline constexpr const char* TPM_PIN = "pin-8642";
// The keyslot that holds VOLUME_PASSWORD, which a token sealing it names.
inline constexpr const char* PASSWORD_KEYSLOT = "1";

inline constexpr const char* AGENT_USAGE =
    "brix-askpass [[keyfile] <[name] [device] [crypttab_options]>] | --prompt [prompt]\n";

// The prompts the agent composes, for a volume text.
std::string password_prompt(const std::string& volume);
std::string pin_prompt(const std::string& volume);
std::string recovery_prompt(const std::string& volume);

// True when the real cryptsetup, fed exactly these bytes on its standard input the way a boot
// script pipes a key script's output into it (read as a line, no --key-file), opens a keyslot of
// the device.
bool output_opens(const std::string& device, const std::string& bytes);

// Whether keyslot 0 keeps the empty passphrase that the encryption driver gives it.
enum class EmptyKeyslot { absent, present };

// A LUKS2 volume (fast key derivation) on a partition of a test disk, with keyslots for
// VOLUME_PASSWORD (keyslot 1), VOLUME_RECOVERY_KEY and the extra passphrases, the LUKS2 label
// ("" = none; blkid reports it as LABEL), and its /dev/disk/by-uuid and /dev/disk/by-partuuid
// links.
class LuksVolume {
public:
    explicit LuksVolume(EmptyKeyslot empty = EmptyKeyslot::absent, const std::string& label = "",
                        const std::vector<std::string>& extra_passphrases = {});

    // The partition's device node, e.g. "/dev/loop3p1".
    std::string device() const { return disk_->part(1); }
    // "UUID=<the LUKS2 header's UUID>", as a crypttab entry may name the volume.
    std::string uuid_spec() const { return "UUID=" + uuid_; }
    // "PARTUUID=<the GPT partition's UUID>", the other name a crypttab entry may give.
    std::string partuuid_spec() const { return "PARTUUID=" + partuuid_; }

    // See output_opens().
    bool opens_with(const std::string& bytes) const { return output_opens(device(), bytes); }

private:
    std::unique_ptr<Disk> disk_;
    std::string uuid_;
    std::string partuuid_;
};

// Environment variables for a run: a value sets the variable, nothing unsets it; variables not
// named keep the test's value.
using Environment = std::map<std::string, std::optional<std::string>>;

// CRYPTTAB_NAME, CRYPTTAB_SOURCE and CRYPTTAB_OPTIONS, as the boot scripts set them.
Environment crypttab_env(const std::string& name, const std::string& source, const std::string& options = "");

// The exit status of a run that the time limit ended (timeout's own status): the agent hung.
inline constexpr int AGENT_TIMED_OUT = 124;

struct AgentResult {
    int status = -1;
    std::string out;  // every byte the agent wrote to its standard output
    std::string err;  // and to its standard error (the boot console), its tools' included
    long peak_memory_kib = -1;  // the largest resident size of the run's processes (run_agent only)
};

// Runs the built brix-askpass with the arguments and environment, under a time limit so that a
// hang fails the test (status AGENT_TIMED_OUT). A wrapper is a command prefix the run goes
// through (e.g. a namespace).
AgentResult run_agent(const std::vector<std::string>& args, const Environment& env,
                      const std::string& wrapper = "");

// A wrapper for run_agent() that caps the agent's memory at MEMORY_CAP_MIB, for runs in which a
// fault would read without end (a link to /dev/zero): the fault then fails the test instead of
// exhausting the machine. Under AddressSanitizer, whose shadow memory no address-space limit
// allows, the sanitizer's own limit on the resident size does it.
inline constexpr long MEMORY_CAP_MIB = 1024;
std::string memory_cap();

// The key-script form, as the boot scripts call it: the crypttab key-file field as the only
// argument, and the entry's environment.
AgentResult run_key_script(const Environment& env, const std::string& wrapper = "");

// Standard outputs that take no byte: a device that is full (ENOSPC), a pipe whose reader has
// already closed its end (EPIPE, and SIGPIPE at its default action, which ends a process), and
// none at all (descriptor 1 closed by the caller).
enum class RefusingOutput { full_device, closed_pipe, closed_descriptor };
const char* describe(RefusingOutput output);

// Runs the agent as run_agent() does, with its standard output on such an output. The result's
// out is empty.
AgentResult run_agent_into(RefusingOutput output, const std::vector<std::string>& args, const Environment& env);

// Runs the agent while the test answers on the splash: waits until exactly this prompt shows,
// then types the keys ("secret\r" answers).
AgentResult run_answering(Plymouthd& splash, const std::vector<std::string>& args, const Environment& env,
                          const std::string& prompt, const std::string& keys, const std::string& wrapper = "");

// Everything the agent's log files in /tmp hold, and how many there are.
std::string agent_logs();
int agent_log_count();
// The secrets above that some agent log file holds (none, when all is well).
std::vector<std::string> secrets_in_logs();

// The agent's state files in /tmp: their content, or nothing when absent.
std::optional<std::string> crypt_mode_file();
std::optional<std::string> tries_file();
std::optional<std::string> password_cache_file();
// Permission bits of a file (e.g. 0600), -1 when absent.
int file_mode(const std::string& path);

// The legacy disk-key directory "/etc/mirova/disk_key/" (in the sandbox's /etc overlay) holding
// a plain key file with this content.
void write_legacy_disk_key(const std::string& content);

}  // namespace bed
