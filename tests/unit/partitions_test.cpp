/*
 * These tests check the partition list parser, the dropping of the list's first line, the sysfs
 * path of a holder's device-mapper name and the check of that name against a volume. Each text is
 * parsed twice, once whole and once after after_first_line, and the entries are compared as plain
 * rows of four words. A line with fewer than four words gives no entry, and words past the fourth
 * are ignored. The header is parsed like any other line, so it is after_first_line that leaves it
 * out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "partitions.h"

namespace {

using Entries = std::vector<std::vector<std::string>>;

// Flattens each entry into its major, minor, blocks and name words so that a whole list compares
// with a brace-written expectation.
Entries as_words(const std::vector<PartitionEntry>& entries) {
    Entries words;
    for (const PartitionEntry& e : entries) {
        words.push_back({e.major, e.minor, e.blocks, e.name});
    }
    return words;
}

// The list as the kernel writes it: a header, a blank line, then one line per device.
const std::string KERNEL_LIST =
    "major minor  #blocks  name\n"
    "\n"
    "   7        0     204800 loop0\n"
    " 259        1      32768 loop0p1\n"
    " 253        0     172032 dm-0\n";

struct ParseCase {
    const char* what;
    std::string text;
    Entries entries;
    // Whatever the first line is, header, device line or blank, it is the one dropped here.
    Entries below_header;  // the entries of after_first_line(text)
};

const ParseCase PARSE_CASES[] = {
    {"the kernel's list: the header is the first entry, the blank line none", KERNEL_LIST,
     {{"major", "minor", "#blocks", "name"}, {"7", "0", "204800", "loop0"}, {"259", "1", "32768", "loop0p1"},
      {"253", "0", "172032", "dm-0"}},
     {{"7", "0", "204800", "loop0"}, {"259", "1", "32768", "loop0p1"}, {"253", "0", "172032", "dm-0"}}},
    {"further words are ignored, fewer give nothing",
     "major minor #blocks name\n8 0 100 sda extra words\n8 1 100\n8 2\n\n8 3 100 sda3",
     {{"major", "minor", "#blocks", "name"}, {"8", "0", "100", "sda"}, {"8", "3", "100", "sda3"}},
     {{"8", "0", "100", "sda"}, {"8", "3", "100", "sda3"}}},
    {"tabs, carriage returns and other blanks separate words",
     "h1 h2 h3 h4\n\t8\v0\f100\r sda\r\n",
     {{"h1", "h2", "h3", "h4"}, {"8", "0", "100", "sda"}},
     {{"8", "0", "100", "sda"}}},
    {"a first line that is not a header is still dropped below the header",
     "8 0 100 sda\n8 1 100 sda1\n", {{"8", "0", "100", "sda"}, {"8", "1", "100", "sda1"}},
     {{"8", "1", "100", "sda1"}}},
    {"a blank first line is the one dropped", "\nmajor minor #blocks name\n",
     {{"major", "minor", "#blocks", "name"}}, {{"major", "minor", "#blocks", "name"}}},
    {"nothing but one line", "major minor #blocks name", {{"major", "minor", "#blocks", "name"}}, {}},
    {"empty", "", {}, {}},
    {"a NUL byte is part of a word", std::string("8 0 100 s\0a\n", 12),
     {{"8", "0", "100", std::string("s\0a", 3)}}, {}},
};

}  // namespace

TEST(Partitions, ParsesTheListLineByLine) {
    for (const ParseCase& c : PARSE_CASES) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(as_words(parse_partitions(c.text)), c.entries);
        // For "\nmajor minor #blocks name\n" only the blank line goes, so the header row is still
        // the single entry.
        EXPECT_EQ(as_words(parse_partitions(after_first_line(c.text))), c.below_header);
    }
}

TEST(Partitions, HolderNamePathAndTheNameItShows) {
    // The path is made from the entry's major and minor (259:1) and the holder's name (dm-0); the
    // blocks and name words play no part.
    EXPECT_EQ(holder_dm_name_path({"259", "1", "32768", "loop0p1"}, "dm-0"), "/sys/dev/block/259:1/holders/dm-0/dm/name");

    struct Case {
        std::string content;
        std::string volume;
        bool names;
    };
    const Case cases[] = {
        {"cryptroot\n", "cryptroot", true},
        {"cryptroot", "cryptroot", true},
        {"cryptroot\nsecond line\n", "cryptroot", true},
        // The whole first line: a name that begins with the volume's is another volume.
        {"cryptroot-home\n", "cryptroot", false},
        {"cryptroot\n", "cryptroot-home", false},
        {"cryptroot \n", "cryptroot", false},
        {"Cryptroot\n", "cryptroot", false},
        // An empty line names the empty volume; an empty file names none.
        {"\n", "", true},
        {"", "", false},
        {"", "cryptroot", false},
    };
    // Only a whole first line equal to the volume names it; a trailing line feed is optional, and
    // a blank or a different case does not match.
    for (const Case& c : cases) {
        EXPECT_EQ(dm_name_is(c.content, c.volume), c.names) << "content \"" << c.content << "\" volume \"" << c.volume << "\"";
    }
}
