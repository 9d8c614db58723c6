#include "bed/agent.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bed/fork_run.h"
#include "bed/luks.h"
#include "legacy_key.h"
#include "state_files.h"

namespace bed {

namespace {

constexpr int VOLUME_SIZE_MIB = 32;
// A hang of the agent (e.g. a question nobody answers) fails the test instead of blocking it. A run
// with a TPM takes seconds when idle; the bound holds on a loaded 2-core machine under the sanitizers.
constexpr const char* AGENT_TIME_LIMIT = "120";
constexpr const char* KEY_FILE_ARGUMENT = "none";
constexpr const char* LOG_GLOB = "/tmp/brix-crypt-*.log";

// A file under the sandbox's image directory holding bytes, for a tool to read.
std::string bytes_file(const std::string& bytes) {
    const std::string path = image_path("bytes");
    write_file(path, bytes);
    return path;
}

std::optional<std::string> read_if_present(const std::string& path) {
    if (!exists(path)) {
        return std::nullopt;
    }
    return read_file(path);
}

}  // namespace

std::string password_prompt(const std::string& volume) {
    return "Please input password for " + volume + ". Switch between mask or plain input via Ctrl+c.";
}

std::string pin_prompt(const std::string& volume) {
    return "Please input PIN for " + volume + ". Switch between mask or plain input via Ctrl+c.";
}

std::string recovery_prompt(const std::string& volume) {
    return "Please input recovery key for " + volume + ". Switch between mask or plain input via Ctrl+c.";
}

LuksVolume::LuksVolume(EmptyKeyslot empty, const std::string& label, const std::vector<std::string>& extra_passphrases)
    : disk_(std::make_unique<Disk>(std::vector<PartSpec>{{VOLUME_SIZE_MIB, "", "", "", ""}})) {
    std::vector<std::string> passphrases = {"", VOLUME_PASSWORD, VOLUME_RECOVERY_KEY};
    passphrases.insert(passphrases.end(), extra_passphrases.begin(), extra_passphrases.end());
    format_luks_volume(device(), passphrases);
    if (!label.empty()) {
        must("cryptsetup config --label " + quote(label) + " " + quote(device()));
    }
    // Keyslot 0 goes after the others were added, so that VOLUME_PASSWORD stays in keyslot 1.
    if (empty == EmptyKeyslot::absent) {
        must("cryptsetup luksKillSlot --batch-mode " + quote(device()) + " 0");
    }
    uuid_ = trim(must("cryptsetup luksUUID " + quote(device())));
    partuuid_ = trim(must("blkid -p -s PART_ENTRY_UUID -o value " + quote(device())));
    disk_->link_by_uuid(1);
    disk_->link_by_partuuid(1);
}

bool output_opens(const std::string& device, const std::string& bytes) {
    return sh("cat " + quote(bytes_file(bytes)) + " | /sbin/cryptsetup open --test-passphrase --tries 1 " + quote(device) +
              " 2>/dev/null")
               .status == 0;
}

Environment crypttab_env(const std::string& name, const std::string& source, const std::string& options) {
    return {{"CRYPTTAB_NAME", name}, {"CRYPTTAB_SOURCE", source}, {"CRYPTTAB_OPTIONS", options}};
}

namespace {

// The shell command that runs the agent, with its standard error into err_file.
std::string agent_command(const std::vector<std::string>& args, const Environment& env, const std::string& wrapper,
                          const std::string& err_file) {
    // env takes its -u options before the assignments.
    std::string unset;
    std::string set;
    for (const auto& [variable, value] : env) {
        if (value) {
            set += " " + quote(variable + "=" + *value);
        } else {
            unset += " -u " + quote(variable);
        }
    }
    std::string command = wrapper + " env" + unset + set;
    command += " timeout " + std::string(AGENT_TIME_LIMIT) + " " + quote(brix_askpass_program());
    for (const auto& arg : args) {
        command += " " + quote(arg);
    }
    return command + " 2>" + quote(err_file);
}

// Runs a shell command line as sh() does, and also tells the largest resident size that the
// command or any process it waited for reached.
AgentResult run_measured(const std::string& command) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("run_measured: no pipe");
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("run_measured: no fork");
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    AgentResult result;
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = read(fds[0], buffer.data(), buffer.size());
        if (n > 0) {
            result.out.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.status = 128 + WTERMSIG(status);
    }
    result.peak_memory_kib = usage.ru_maxrss;
    return result;
}

}  // namespace

AgentResult run_agent(const std::vector<std::string>& args, const Environment& env, const std::string& wrapper) {
    const std::string err_file = image_path("agent-stderr");
    AgentResult result = run_measured(agent_command(args, env, wrapper, err_file));
    result.err = read_file(err_file);
    return result;
}

std::string memory_cap() {
#if defined(__SANITIZE_ADDRESS__)
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string before = options == nullptr || *options == '\0' ? "" : std::string(options) + ":";
    return "env " + quote("ASAN_OPTIONS=" + before + "hard_rss_limit_mb=" + std::to_string(MEMORY_CAP_MIB));
#else
    return "prlimit --as=" + std::to_string(MEMORY_CAP_MIB * 1024 * 1024) + " --";
#endif
}

const char* describe(RefusingOutput output) {
    switch (output) {
        case RefusingOutput::full_device: return "full device";
        case RefusingOutput::closed_pipe: return "closed pipe";
        case RefusingOutput::closed_descriptor: return "closed descriptor";
    }
    return "";
}

AgentResult run_agent_into(RefusingOutput output, const std::vector<std::string>& args, const Environment& env) {
    const std::string err_file = image_path("agent-stderr");
    const std::string command = agent_command(args, env, "", err_file);
    if (output == RefusingOutput::full_device) {
        return {sh(command + " >/dev/full").status, "", read_file(err_file)};
    }
    if (output == RefusingOutput::closed_descriptor) {
        return {sh(command + " >&-").status, "", read_file(err_file)};
    }
    // The reader is gone before the agent starts, so that its write meets the closed pipe for
    // certain, not only when the reader happens to be quick.
    const Forked run = run_forked([&] {
        int fds[2];
        if (pipe(fds) != 0 || close(fds[0]) != 0 || dup2(fds[1], STDOUT_FILENO) < 0 || close(fds[1]) != 0) {
            return 125;
        }
        // As the boot scripts start a key script; a test runner may have changed it.
        signal(SIGPIPE, SIG_DFL);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    return {run.status, "", read_file(err_file)};
}

AgentResult run_key_script(const Environment& env, const std::string& wrapper) {
    return run_agent({KEY_FILE_ARGUMENT}, env, wrapper);
}

AgentResult run_answering(Plymouthd& splash, const std::vector<std::string>& args, const Environment& env,
                          const std::string& prompt, const std::string& keys, const std::string& wrapper) {
    const auto mark = splash.mark();
    auto agent = std::async(std::launch::async, [&] { return run_agent(args, env, wrapper); });
    // The splash draws the prompt and a colon: the whole prompt, and nothing more, was asked.
    splash.wait_for(prompt + ":", mark);
    splash.type(keys);
    return agent.get();
}

std::string agent_logs() {
    return sh(std::string("cat ") + LOG_GLOB + " 2>/dev/null").out;
}

int agent_log_count() {
    return std::stoi(sh(std::string("ls ") + LOG_GLOB + " 2>/dev/null | wc -l").out);
}

std::vector<std::string> secrets_in_logs() {
    const std::string logs = agent_logs();
    std::vector<std::string> found;
    for (const char* secret : {VOLUME_PASSWORD, VOLUME_RECOVERY_KEY, LEGACY_KEY, CACHED_PASSWORD, TPM_PIN}) {
        if (logs.find(secret) != std::string::npos) {
            found.emplace_back(secret);
        }
    }
    return found;
}

std::optional<std::string> crypt_mode_file() {
    return read_if_present(CRYPT_MODE_FILE);
}

std::optional<std::string> tries_file() {
    return read_if_present(TRIES_CACHE_FILE);
}

std::optional<std::string> password_cache_file() {
    return read_if_present(PASSWORD_CACHE_FILE);
}

int file_mode(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int>(st.st_mode & 07777);
}

void write_legacy_disk_key(const std::string& content) {
    must(std::string("mkdir -p ") + LEGACY_DISK_KEY_DIR);
    write_file(std::string(LEGACY_DISK_KEY_DIR) + "disk.key", content);
}

}  // namespace bed
