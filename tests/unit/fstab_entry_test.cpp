#include <gtest/gtest.h>

#include "fstab.h"

namespace {

struct EntryCase {
    std::string line;
    bool is_entry;
    std::string device;
    std::string mount_point;
};

// Blanks and tabs separate words; six fields make an entry, more are allowed; any '#' (a
// comment line, or a comment after an entry) makes the line no entry.
const EntryCase ENTRY_CASES[] = {
    {"UUID=1234 /boot ext4 defaults 0 2", true, "UUID=1234", "/boot"},
    {"  /dev/vda1\t/boot\text4  defaults\t0 2  ", true, "/dev/vda1", "/boot"},
    {"PARTUUID=ab-01 / btrfs subvol=@ 0 1 extra", true, "PARTUUID=ab-01", "/"},
    {"UUID=1234 /boot ext4 defaults 0", false, "", ""},
    {"UUID=1234 /boot", false, "", ""},
    {"# UUID=1234 /boot ext4 defaults 0 2", false, "", ""},
    {"UUID=1234 /boot ext4 defaults 0 2 # boot partition", false, "", ""},
    {"UUID=12#34 /boot ext4 defaults 0 2", false, "", ""},
    {"", false, "", ""},
    {"   \t ", false, "", ""},
};

}  // namespace

TEST(FstabEntry, Lines) {
    for (const EntryCase& c : ENTRY_CASES) {
        const std::optional<FstabEntry> entry = parse_fstab_entry(c.line);
        ASSERT_EQ(entry.has_value(), c.is_entry) << "line: \"" << c.line << "\"";
        if (entry) {
            EXPECT_EQ(entry->device, c.device) << "line: \"" << c.line << "\"";
            EXPECT_EQ(entry->mount_point, c.mount_point) << "line: \"" << c.line << "\"";
        }
    }
}
