#include "partitions.h"

#include <sstream>

namespace {

constexpr const char* SYS_DEV_BLOCK = "/sys/dev/block/";
constexpr const char* HOLDERS_DIR = "/holders/";
constexpr const char* DM_NAME_FILE = "/dm/name";

}  // namespace

std::vector<PartitionEntry> parse_partitions(const std::string& text) {
    std::vector<PartitionEntry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Words are split at white space as a stream reads them; a line with fewer than four
        // words (the blank line after the header) yields nothing.
        std::istringstream words(line);
        PartitionEntry entry;
        if (words >> entry.major >> entry.minor >> entry.blocks >> entry.name) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

std::string after_first_line(const std::string& text) {
    const std::size_t end = text.find('\n');
    return end == std::string::npos ? std::string() : text.substr(end + 1);
}

std::string holder_dm_name_path(const PartitionEntry& held, const std::string& holder_name) {
    return SYS_DEV_BLOCK + held.major + ":" + held.minor + HOLDERS_DIR + holder_name + DM_NAME_FILE;
}

bool dm_name_is(const std::string& content, const std::string& volume) {
    return !content.empty() && content.compare(0, content.find('\n'), volume) == 0;
}
