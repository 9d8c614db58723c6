// The numbers that the file-system tools report about a shrunk file system, read from their
// reports: a key's number on its line, and an ext file system's size as block count times block
// size.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fs_resize.h"

namespace {

TEST(FileSystemReport, NumbersAndExtSize) {
    // One report of each tool. Note that the btrfs one's total_bytes also ends the key
    // dev_item.total_bytes.
    const std::string dumpe2fs = "Filesystem volume name:   <none>\nBlock count:              51200\n"
                                 "Reserved block count:     2560\nBlock size:               4096\n";
    const std::string dump_super = "total_bytes\t\t314572800\nnum_devices\t\t2\n"
                                   "dev_item.total_bytes\t209715200\ndev_item.devid\t\t2\n";
    struct Case {
        const char* what;
        std::string report;
        std::string key;
        std::optional<std::uint64_t> number;
    };
    // A key must start its line and match in case: "block count:" only ends "Reserved block
    // count:" and is not found. After the key come blanks, then one unsigned number that fits 64
    // bits and nothing more.
    const std::vector<Case> cases = {
        {"ext block count", dumpe2fs, "Block count:", 51200},
        {"a key that only ends another key", dumpe2fs, "block count:", std::nullopt},
        {"btrfs device count", dump_super, "num_devices", 2},
        {"this device's size, not the file system's", dump_super, "dev_item.total_bytes", 209715200},
        {"the file system's size", dump_super, "total_bytes", 314572800},
        {"a key without a number", "num_devices\n", "num_devices", std::nullopt},
        {"a key glued to its number", "num_devices2\n", "num_devices", std::nullopt},
        {"more than a number", "num_devices\t2 devices\n", "num_devices", std::nullopt},
        {"a negative number", "num_devices\t-2\n", "num_devices", std::nullopt},
        {"beyond 64 bits", "num_devices\t18446744073709551616\n", "num_devices", std::nullopt},
        {"an empty report", "", "num_devices", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reported_number(c.report, c.key), c.number);
    }
    // 51200 blocks of 4096 bytes give 209715200 bytes. A report without a Block size line, or one
    // whose product would pass 64 bits, gives no size.
    EXPECT_EQ(ext_reported_size(dumpe2fs), 51200u * 4096u);
    EXPECT_EQ(ext_reported_size("Block count:  51200\n"), std::nullopt);
    EXPECT_EQ(ext_reported_size("Block count:  18446744073709551615\nBlock size:  4096\n"), std::nullopt);
}

}  // namespace
