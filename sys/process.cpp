#include "process.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "owned.h"
#include "safe_file.h"
#include "std_fds.h"

extern char** environ;

namespace {

// The child keeps its standard input, output and error, and nothing from here on: no pipe end
// meant for another stream or another child, no file or socket this process or a library opened,
// no descriptor that the program's own caller handed down.
constexpr int FIRST_NON_STANDARD_FD = 3;
constexpr char PATH_SEPARATOR = ':';

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Finds the program: a name with a slash is taken as it is, a bare name is looked up along PATH
// (the first directory that holds an executable file of that name; an empty entry is the current
// directory). Empty when there is none.
std::string locate(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return "";
    }
    const std::string dirs = path;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = dirs.find(PATH_SEPARATOR, start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = dir.empty() ? program : dir + "/" + program;
        if (is_executable_file(candidate)) {
            return candidate;
        }
        if (end == std::string::npos) {
            return "";
        }
        start = end + 1;
    }
}

// A pipe between this process and one stream of a child. Both ends are close-on-exec: the child
// gets its end as a standard stream (which the duplication leaves open across exec), and no other
// child ever sees either end.
struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

bool make_pipe(Pipe& pipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    pipe.read_end = UniqueFd(fds[0]);
    pipe.write_end = UniqueFd(fds[1]);
    return true;
}

// What the child does to its descriptors between its start and the program's exec, in order.
class SpawnActions {
public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    void dup_to(int fd, int standard_fd) { add(posix_spawn_file_actions_adddup2(&actions_, fd, standard_fd)); }
    void open_on(int standard_fd, const char* path, int flags) {
        add(posix_spawn_file_actions_addopen(&actions_, standard_fd, path, flags, 0));
    }
    void close_from(int fd) { add(posix_spawn_file_actions_addclosefrom_np(&actions_, fd)); }

    // Null when an action could not be recorded: the child is then not started at all.
    const posix_spawn_file_actions_t* get() const { return ok_ ? &actions_ : nullptr; }

private:
    void add(int result) { ok_ = ok_ && result == 0; }

    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

void record_end(pid_t pid, ChildResult& result) {
    int status = 0;
    pid_t waited = 0;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        return;  // not waited for: a failed run
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

ChildResult run_located(const std::string& exe, const ChildRequest& request) {
    ChildResult result;
    // A pipe only for a stream that the request routes; the others stay the ones we have.
    Pipe input;
    Pipe output;
    const bool piped_input = request.input.has_value();
    const bool captured = request.output == ChildOutput::capture;
    if ((piped_input && !make_pipe(input)) || (captured && !make_pipe(output))) {
        return result;
    }
    SpawnActions actions;
    if (piped_input) {
        actions.dup_to(input.read_end.get(), STDIN_FILENO);
    }
    if (captured) {
        actions.dup_to(output.write_end.get(), STDOUT_FILENO);
    } else if (request.output == ChildOutput::discard) {
        actions.open_on(STDOUT_FILENO, NULL_DEVICE, O_WRONLY);
    }
    actions.close_from(FIRST_NON_STANDARD_FD);
    if (actions.get() == nullptr) {
        return result;
    }

    std::vector<char*> argv;
    argv.reserve(request.args.size() + 2);
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& arg : request.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    // Also an exec that fails (a file that is no program) comes back here as an error.
    if (posix_spawn(&pid, exe.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) {
        return result;
    }
    result.started = true;
    // The child's ends are the child's alone: with ours closed, its input ends where the text
    // ends, and its output ends when it has written it.
    input.read_end = UniqueFd();
    output.write_end = UniqueFd();
    bool output_whole = true;
    try {
        if (piped_input) {
            // A child that exits without reading its input must not kill us with SIGPIPE; what it
            // did not take is its own affair, told by its exit status.
            write_all_no_sigpipe(input.write_end.get(), request.input->data(), request.input->size());
            input.write_end = UniqueFd();
        }
        if (captured) {
            // Read to the end before waiting, so a talkative child never blocks on a full pipe.
            // A read error on the pipe leaves no output rather than a part of it.
            result.output = read_to_end(output.read_end.get()).value_or("");
        }
    } catch (const std::exception&) {
        // An output too large to hold: the child is still waited for, and the run has failed.
        output_whole = false;
        result.output.clear();
    }
    // Our ends close before the wait, so a child still writing or reading then fails instead of
    // blocking.
    input.write_end = UniqueFd();
    output.read_end = UniqueFd();
    record_end(pid, result);
    if (!output_whole) {
        result.exited = false;
    }
    return result;
}

}  // namespace

ChildResult run_child(const ChildRequest& request) {
    try {
        const std::string exe = locate(request.program);
        if (exe.empty()) {
            return ChildResult{};
        }
        return run_located(exe, request);
    } catch (const std::exception&) {
        // Only memory exhaustion gets here. A child that cannot be started or waited for is a
        // failed run; the callers decide what to log about it.
        return ChildResult{};
    }
}

std::string command_text(const std::string& program, const std::vector<std::string>& args) {
    std::string text = program;
    for (const auto& arg : args) {
        text += ' ';
        text += arg;
    }
    return text;
}

bool run_program(const std::string& program, const std::vector<std::string>& args) {
    return run_child(ChildRequest{program, args, std::nullopt, ChildOutput::inherit}).succeeded();
}
