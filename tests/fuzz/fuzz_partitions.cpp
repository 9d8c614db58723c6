// The kernel's partition list and the device-mapper names that holder entries show: any list
// text, name file content and volume name. Each line of the list from which four words can be
// read gives its first four words, in line order, the header line included; the list below its
// header is the same without the first line, whatever that line held. A name file names the
// volume exactly when its first line, without the line end, is the volume's name.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "partitions.h"

namespace {

using Entries = std::vector<std::vector<std::string>>;

// The entries as the rule states them, from the lines of the list; skip drops the first line.
Entries expected_entries(const std::string& list, bool skip_first_line) {
    Entries entries;
    const std::vector<std::string> lines = fuzz::lines_of(list);
    for (std::size_t i = skip_first_line ? 1 : 0; i < lines.size(); ++i) {
        std::vector<std::string> words = fuzz::words_of(lines[i]);
        if (words.size() >= 4) {
            words.resize(4);
            entries.push_back(words);
        }
    }
    return entries;
}

Entries as_words(const std::vector<PartitionEntry>& entries) {
    Entries words;
    for (const PartitionEntry& e : entries) {
        words.push_back({e.major, e.minor, e.blocks, e.name});
    }
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The list text, then a name file's content, then a volume name.
    const std::vector<std::string> parts = fuzz::split_parts(fuzz::as_text(data, size), 3);
    const std::string& list = parts[0];
    const std::string& name_file = parts[1];
    const std::string& volume = parts[2];

    const std::vector<PartitionEntry> entries = parse_partitions(list);
    fuzz::check(as_words(entries) == expected_entries(list, false), "entries of the list");
    fuzz::check(as_words(parse_partitions(after_first_line(list))) == expected_entries(list, true),
                "entries below the header");

    for (const PartitionEntry& held : entries) {
        const std::string path = holder_dm_name_path(held, volume);
        fuzz::check(path == "/sys/dev/block/" + held.major + ":" + held.minor + "/holders/" + volume + "/dm/name",
                    "holder name path", path);
    }

    const bool names = dm_name_is(name_file, volume);
    fuzz::check(names == (!name_file.empty() && fuzz::first_line(name_file) == volume), "name file names the volume",
                volume);
    fuzz::check(name_file.empty() || dm_name_is(name_file, fuzz::first_line(name_file)),
                "name file names its own first line");
    return 0;
}
