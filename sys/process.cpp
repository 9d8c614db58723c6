#include "process.h"

#include <sys/wait.h>

#include <boost/process.hpp>

#include "no_sigpipe.h"

namespace bp = boost::process;

namespace {

// Finds the program: a name with a slash is taken as it is, a bare name is looked up along PATH.
boost::filesystem::path locate(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    return bp::search_path(program);
}

// Writes the whole text to the child's pipe. A child that exits without reading its input must
// not kill us with SIGPIPE.
void feed_input(bp::opstream& pipe, const std::string& text) {
    const SigpipeHeld held;
    pipe.write(text.data(), static_cast<std::streamsize>(text.size()));
    pipe.flush();
    pipe.pipe().close();
}

void record_end(bp::child& child, ChildResult& result) {
    child.wait();
    const int status = child.native_exit_code();
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

}  // namespace

ChildResult run_child(const ChildRequest& request) {
    ChildResult result;
    try {
        const boost::filesystem::path exe = locate(request.program);
        if (exe.empty()) {
            return result;
        }
        bp::opstream input;
        bp::ipstream output;
        // Boost.Process picks its redirections at compile time, so each combination of input and
        // output routing is its own call.
        auto start = [&](auto&&... routing) { return bp::child(exe, bp::args(request.args), routing...); };
        bp::child child;
        const bool piped_input = request.input.has_value();
        switch (request.output) {
            case ChildOutput::inherit:
                child = piped_input ? start(bp::std_in < input) : start();
                break;
            case ChildOutput::discard:
                child = piped_input ? start(bp::std_in < input, bp::std_out > bp::null)
                                    : start(bp::std_out > bp::null);
                break;
            case ChildOutput::capture:
                child = piped_input ? start(bp::std_in < input, bp::std_out > output)
                                    : start(bp::std_out > output);
                break;
        }
        result.started = true;
        if (piped_input) {
            feed_input(input, *request.input);
        }
        if (request.output == ChildOutput::capture) {
            // Read to the end before waiting, so a talkative child never blocks on a full pipe.
            result.output.assign(std::istreambuf_iterator<char>(output), std::istreambuf_iterator<char>());
        }
        record_end(child, result);
    } catch (const std::exception&) {
        // A child that cannot be started or waited for is a failed run; the callers decide what
        // to log about it.
    }
    return result;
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
