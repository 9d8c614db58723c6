#pragma once
// The standard descriptors 0, 1 and 2 at a program's start. A caller may start a program with one
// of them closed; the first file the program or a library opens then takes that number, and what
// is written to that stream (a log line, an answer, a library's message) lands in that file, and
// a child started later reads or writes it as its own stream. Both programs settle them at the
// very top of main, before anything is opened.

#include <initializer_list>

#include <unistd.h>

// What a standard stream that must carry nothing is opened on, here and for a child's discarded
// output.
inline constexpr const char* NULL_DEVICE = "/dev/null";

// True when fd is an open descriptor of this process.
bool descriptor_open(int fd);

// Opens the null device on each of the given standard descriptors that is closed, so that nothing
// opened later takes its number. One that cannot be filled (no null device) stays closed.
void fill_closed_standard_fds(std::initializer_list<int> fds = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
