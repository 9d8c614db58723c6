#pragma once
// Reads an open file from its position to its end.

#include <optional>
#include <string>

// Everything from fd's position to the end of the file; nothing when a read fails on the way,
// so that content cut short never passes for the whole.
std::optional<std::string> read_to_end(int fd);
