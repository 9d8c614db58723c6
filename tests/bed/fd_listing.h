#pragma once
// What a child process holds: a stand-in runs FD_LISTING_COMMAND (in place of itself), and the
// test reads the listing back with parse_fd_listing. Header-only, so that unit tests (which do
// not link the bed library) can use it too.

#include <cstddef>
#include <map>
#include <string>

namespace bed {

// Shell text that replaces the shell by ls, which lists the descriptors it was started with (and
// the one it opens to read the list) into the file named after it: append " > FILE".
inline constexpr const char* FD_LISTING_COMMAND = "exec ls -l /proc/self/fd";

// The descriptors of an `ls -l /proc/self/fd` listing and what each leads to ("/dev/null",
// "pipe:[123]", a path), without the directory that ls itself opened to make the listing.
inline std::map<int, std::string> parse_fd_listing(const std::string& listing) {
    std::map<int, std::string> fds;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) {
            end = listing.size();
        }
        const std::string line = listing.substr(start, end - start);
        start = end + 1;
        const std::size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) {
            continue;  // "total 0"
        }
        const std::size_t number = line.rfind(' ', arrow - 1) + 1;
        const std::string target = line.substr(arrow + 4);
        const bool own_listing = target.rfind("/proc/", 0) == 0 && target.size() > 3 &&
                                 target.compare(target.size() - 3, 3, "/fd") == 0;
        if (!own_listing) {
            fds[std::stoi(line.substr(number, arrow - number))] = target;
        }
    }
    return fds;
}

// The descriptor numbers of a parsed listing, e.g. "0 1 2", for a failure message and a check.
inline std::string fd_numbers(const std::map<int, std::string>& fds) {
    std::string numbers;
    for (const auto& [fd, target] : fds) {
        numbers += (numbers.empty() ? "" : " ") + std::to_string(fd);
    }
    return numbers;
}

// Every descriptor with its target, one a line, for a failure message.
inline std::string describe_fds(const std::map<int, std::string>& fds) {
    std::string text;
    for (const auto& [fd, target] : fds) {
        text += "\n    " + std::to_string(fd) + " -> " + target;
    }
    return text;
}

}  // namespace bed
