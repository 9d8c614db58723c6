#pragma once
// The one way this system starts a child process: a program and an argument vector, never a
// shell, so that no text from a file, the environment or the user can change what runs. A child
// holds its standard input, output and error and no other descriptor: none of the files, sockets
// and pipes that this process holds (or that a library opened, or that the program's own caller
// handed down) reaches a tool.

#include <optional>
#include <string>
#include <vector>

enum class ChildOutput {
    inherit,  // the child writes to our standard output
    discard,  // the child's standard output goes to the null device
    capture,  // the child's standard output is read whole into ChildResult::output
};

struct ChildRequest {
    // Absolute path, or a bare name looked up along PATH.
    std::string program;
    // The arguments after the program name, each passed unchanged as one argument.
    std::vector<std::string> args;
    // When set, the child's standard input is a pipe that carries exactly this text and is then
    // closed; otherwise the child inherits our standard input.
    std::optional<std::string> input;
    ChildOutput output = ChildOutput::inherit;
};

struct ChildResult {
    bool started = false;  // the program was found and started
    bool exited = false;   // it was waited for and ended normally (not by a signal)
    int exit_status = -1;  // its exit status when it exited normally
    int signal = 0;        // the signal that ended it, 0 when none
    std::string output;    // its standard output, with ChildOutput::capture

    // A program that could not be started or waited for, or that died by a signal, failed.
    bool succeeded() const { return started && exited && exit_status == 0; }
};

// Runs the child and waits for it. A pipe is made only for a stream the request routes (input
// text, captured output). Never throws.
ChildResult run_child(const ChildRequest& request);

// The program and its arguments joined by single blanks: how a command is shown in the log.
std::string command_text(const std::string& program, const std::vector<std::string>& args);

// Convenience: runs program with args, inheriting every stream; true when it exited with 0.
bool run_program(const std::string& program, const std::vector<std::string>& args);
