#pragma once
// Runs a piece of a test in a forked child, with the child's standard output caught in a pipe.
// For code that sets up process-wide state once (the logger, signal handlers) or whose standard
// output is what the test checks. The child ends with _exit and the body's return value, so
// nothing is flushed for it at exit: what the code under test did not write out itself is lost,
// as it would be when a boot program is killed.

#include <functional>
#include <string>

namespace bed {

struct Forked {
    int status = -1;   // the body's return value, 128+signal when the child was killed
    std::string out;   // everything the child wrote to its standard output
};

Forked run_forked(const std::function<int()>& body);

// For a forked body: sends its standard error to a new file at path. False when it could not.
bool redirect_stderr(const std::string& path);

}  // namespace bed
