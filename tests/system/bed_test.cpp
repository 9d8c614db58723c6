#include <gtest/gtest.h>

#include "bed/bed.h"

// The sandbox's promise: what a test writes to /etc, /dev, /tmp and /boot stays inside it.
TEST(Sandbox, HostSeesNothingATestWrote) {
    const char* host_root = std::getenv("BED_HOST_ROOT");
    ASSERT_NE(host_root, nullptr);
    // The host view works: it shows the host's own files.
    ASSERT_TRUE(bed::exists(std::string(host_root) + "/etc/passwd"));
    const std::string marker = "bed-marker-" + std::to_string(getpid());
    for (const std::string dir : {"/etc", "/tmp", "/boot", "/dev"}) {
        bed::write_file(dir + "/" + marker, "x");
        EXPECT_TRUE(bed::exists(dir + "/" + marker));
        EXPECT_FALSE(bed::exists(std::string(host_root) + dir + "/" + marker)) << dir;
    }
}

TEST(Disk, PartitionsCarryTheirIdentities) {
    bed::Disk disk({{40, "ext4", "11111111-2222-3333-4444-555555555555", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "BOOT"},
                    {120, "btrfs", "", "", ""}});
    EXPECT_EQ(bed::must("blkid -p -s UUID -o value " + disk.part(1)), "11111111-2222-3333-4444-555555555555\n");
    EXPECT_EQ(bed::must("blkid -p -s PART_ENTRY_UUID -o value " + disk.part(1)), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\n");
    EXPECT_EQ(bed::must("blkid -p -s TYPE -o value " + disk.part(2)), "btrfs\n");
    disk.link_by_partuuid(1);
    EXPECT_EQ(bed::must("readlink -f /dev/disk/by-partuuid/aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"), disk.part(1) + "\n");
}
