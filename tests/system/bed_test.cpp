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

// Many tests run side by side: their images lie on the disk, in this sandbox's own directory
// below the build tree's, never in memory; a disk's image goes with the disk.
TEST(Disk, ImageOnTheDiskAndGoneWithTheDisk) {
    const char* images = std::getenv("BED_IMAGES");
    ASSERT_NE(images, nullptr);
    const std::string in_build_tree = std::string(BED_BINARY_DIR) + "/bed-images/" + std::getenv("BED_ID");
    EXPECT_EQ(bed::trim(bed::must("realpath " + bed::quote(images))),
              bed::trim(bed::must("realpath " + bed::quote(in_build_tree))));
    std::string image;
    {
        bed::Disk disk({{8, "", "", "", ""}});
        image = disk.image;
        EXPECT_EQ(image.rfind(std::string(images) + "/", 0), 0u) << image;
        EXPECT_EQ(bed::must("stat -f -c %T " + bed::quote(image)), bed::must("stat -f -c %T " BED_BINARY_DIR));
    }
    EXPECT_FALSE(bed::exists(image));
}

TEST(Standin, BoundOverAProgramPathAndFirstOnPath) {
    bed::bind_standin("/sbin/e2fsck", "#!/bin/sh\necho stand-in \"$@\"\n");
    EXPECT_EQ(bed::must("/sbin/e2fsck -n x"), "stand-in -n x\n");
    bed::path_standin("plymouth", "#!/bin/sh\necho path-stand-in\n");
    EXPECT_EQ(bed::must("plymouth"), "path-stand-in\n");
}

TEST(Standin, HolderShowsAVolumeName) {
    bed::Disk disk({{8, "", "", "", ""}});
    bed::bind_holder(disk.devnum(1), "dm-7", "cryptroot");
    EXPECT_EQ(bed::read_file("/sys/dev/block/" + disk.devnum(1) + "/holders/dm-7/dm/name"), "cryptroot\n");
}
