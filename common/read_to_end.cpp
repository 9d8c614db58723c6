#include "read_to_end.h"

#include <cstddef>
#include <sys/types.h>

#include "safe_file.h"

namespace {

// How much one read asks for.
constexpr std::size_t READ_BLOCK = 4096;

}  // namespace

std::optional<std::string> read_to_end(int fd) {
    std::string content;
    for (;;) {
        const std::size_t at = content.size();
        content.resize(at + READ_BLOCK);
        const ssize_t got = read_all(fd, content.data() + at, READ_BLOCK);
        if (got < 0) {
            return std::nullopt;
        }
        content.resize(at + static_cast<std::size_t>(got));
        // read_all stops short only at the end of the file.
        if (static_cast<std::size_t>(got) < READ_BLOCK) {
            return content;
        }
    }
}
