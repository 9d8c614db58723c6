#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/mount.h>
#include <unistd.h>

#include "bed/bed.h"
#include "bed/log_capture.h"
#include "block_device.h"
#include "filesystem_types.h"

namespace {

using bed::LogLine;
using Lines = std::vector<LogLine>;

constexpr std::uint64_t MiB = 1024 * 1024;

using bed::trim;

LogLine error(const std::string& text) {
    return {spdlog::level::err, text};
}

LogLine warning(const std::string& text) {
    return {spdlog::level::warn, text};
}

// The kernel's name list as the caller sees it, for checking order.
std::ptrdiff_t position(const std::vector<std::string>& names, const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : it - names.begin();
}

// Shows the code under test a /proc/partitions that lists only the header and the given disk
// with its partitions, as the kernel wrote them. For queries that open every listed device: other
// tests on this machine attach and detach loop devices all the time, and a device held open by a
// probe here could not be taken apart there.
class OwnPartitionsOnly {
public:
    explicit OwnPartitionsOnly(const bed::Disk& disk) {
        const std::string loop_name = disk.loop.substr(5);
        bed::must("awk 'NR <= 2 || $4 == \"" + loop_name + "\" || $4 ~ /^" + loop_name + "p[0-9]+$/' /proc/partitions > " +
                  VIEW);
        mounted_ = mount(VIEW, "/proc/partitions", nullptr, MS_BIND, nullptr) == 0;
    }
    ~OwnPartitionsOnly() {
        if (mounted_) {
            umount("/proc/partitions");
        }
    }
    OwnPartitionsOnly(const OwnPartitionsOnly&) = delete;
    OwnPartitionsOnly& operator=(const OwnPartitionsOnly&) = delete;
    bool mounted() const { return mounted_; }

private:
    static constexpr const char* VIEW = "/tmp/own-partitions";
    bool mounted_ = false;
};

}  // namespace

TEST(BlockDevice, PartitionListAndParentDisk) {
    bed::Disk disk({{8, "", "", "", ""}, {16, "", "", "", ""}});
    bed::LogCapture log;

    const std::vector<PartitionEntry> entries = read_proc_partitions();
    ASSERT_FALSE(entries.empty());
    // The kernel's header line is the first entry; the blank line after it gives none.
    EXPECT_EQ(entries[0].major, "major");
    EXPECT_EQ(entries[0].minor, "minor");
    EXPECT_EQ(entries[0].blocks, "#blocks");
    EXPECT_EQ(entries[0].name, "name");
    std::vector<std::string> entry_names;
    for (const PartitionEntry& e : entries) {
        EXPECT_FALSE(e.name.empty());
        entry_names.push_back(e.name);
    }
    for (int i : {1, 2}) {
        const auto at = position(entry_names, disk.name(i));
        ASSERT_GE(at, 0) << disk.name(i);
        const PartitionEntry& e = entries[static_cast<std::size_t>(at)];
        EXPECT_EQ(e.major + ":" + e.minor, disk.devnum(i));
        EXPECT_EQ(e.blocks, std::to_string(disk.parts[static_cast<std::size_t>(i - 1)].size_mib * 1024));
    }

    const std::vector<std::string> names = list_partition_names();
    EXPECT_EQ(position(names, "name"), -1) << "the header line is left out";
    const std::string loop_name = disk.loop.substr(5);
    ASSERT_GE(position(names, loop_name), 0);
    EXPECT_LT(position(names, loop_name), position(names, disk.name(1)));
    EXPECT_LT(position(names, disk.name(1)), position(names, disk.name(2)));

    EXPECT_EQ(find_parent_disk(disk.part(2)), disk.loop);
    EXPECT_EQ(find_parent_disk(disk.name(2)), disk.loop);
    EXPECT_EQ(find_parent_disk(disk.loop), "") << "a whole disk has no parent";
    EXPECT_EQ(find_parent_disk("/dev/brix-no-such-part"), "");
    EXPECT_EQ(log.lines(), Lines{});
}

TEST(BlockDevice, UnreadablePartitionListIsLoggedOnce) {
    // An empty file system over /proc: "/proc/partitions" is gone for the length of the test.
    ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, nullptr), 0);
    bed::LogCapture log;
    const std::vector<PartitionEntry> entries = read_proc_partitions();
    const Lines read_lines = log.lines();
    log.clear();
    const std::string mapped = get_mapped_device("cryptroot");
    const Lines mapped_lines = log.lines();
    log.clear();
    const std::vector<std::string> names = list_partition_names();
    const std::string parent = find_parent_disk("loop0p1");
    const std::string labelled = find_device_by_label("");
    const Lines quiet_lines = log.lines();
    umount("/proc");

    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(read_lines, Lines{error("failed to open partition")});
    EXPECT_EQ(mapped, "");
    EXPECT_EQ(mapped_lines, Lines{error("failed to open partition")}) << "no line of its own";
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(parent, "");
    EXPECT_EQ(labelled, "");
    EXPECT_EQ(quiet_lines, Lines{});
}

// The partition list read by a child of this test under strace, whose read of the list fails
// at the given read: the list comes back whole or not at all, never cut short, and a failure says
// so. The list is longer than one read, so the second read fails part way through it.
TEST(BlockDevice, PartitionListThatCannotBeReadWholeIsAFailure) {
    const char* child = std::getenv("BED_PARTITION_LIST_CHILD");
    if (child != nullptr) {
        bed::LogCapture log;
        const std::vector<PartitionEntry> entries = read_proc_partitions();
        std::printf("child: %zu entries\n", entries.size());
        for (const std::string& line : log.messages()) {
            std::printf("child: %s\n", line.c_str());
        }
        std::fflush(stdout);
        return;
    }
    std::string list = "major minor  #blocks  name\n\n";
    for (int i = 0; i < 2000; ++i) {
        list += "   7     " + std::to_string(i) + "       1024 loop" + std::to_string(i) + "\n";
    }
    bed::write_file("/tmp/long-partitions", list);
    ASSERT_EQ(mount("/tmp/long-partitions", "/proc/partitions", nullptr, MS_BIND, nullptr), 0);
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';

    struct Case {
        const char* read;  // the read that fails
        const char* expected;
    };
    const Case cases[] = {
        {"none", "child: 2001 entries\n"},
        {"1", "child: 0 entries\nchild: error: failed to open partition\n"},
        {"2", "child: 0 entries\nchild: error: failed to open partition\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("failing read: ") + c.read);
        const std::string inject = std::string(c.read) == "none" ? "" : std::string(" -e inject=read:error=EIO:when=") + c.read;
        // LeakSanitizer cannot work under a tracer: in the sanitizer build it stays off.
        const bed::Run run = bed::sh(
            "BED_PARTITION_LIST_CHILD=1 ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -qq -o "
            "/dev/null -P /proc/partitions -e trace=read" + inject + " " + bed::quote(self) +
            " --gtest_filter=BlockDevice.PartitionListThatCannotBeReadWholeIsAFailure | grep '^child: '");
        EXPECT_EQ(run.out, c.expected);
    }
    umount("/proc/partitions");
}

TEST(BlockDevice, ResolveThroughUdevLinks) {
    const std::string uuid = "0c4e8a52-7d1f-4b8e-9a51-3f1d2c7b9e01";
    const std::string partuuid = "5d9b3c2a-1e4f-4a6b-8c7d-9e0f1a2b3c4d";
    bed::Disk disk({{8, "ext4", uuid, partuuid, ""}});
    disk.link_by_uuid(1);
    disk.link_by_partuuid(1);
    const std::string missing = "ffffffff-0000-0000-0000-000000000000";

    struct Case {
        std::string spec;
        std::string expected;
        std::string warning;  // "" = nothing logged
    };
    // The file-system library's own message, naming the path it could not resolve.
    const auto unresolved = [](const std::string& reason, const std::string& path) {
        return "filesystem error: cannot make canonical path: " + reason + " [" + path + "]";
    };
    const Case cases[] = {
        {"", "", ""},
        {"UUID=" + uuid, disk.part(1), ""},
        {"PARTUUID=" + partuuid, disk.part(1), ""},
        {disk.part(1), disk.part(1), ""},
        {"/dev/disk/by-uuid/../by-partuuid/" + partuuid, disk.part(1), ""},
        {"UUID=" + missing, "/dev/disk/by-uuid/" + missing, unresolved("No such file or directory", "/dev/disk/by-uuid/" + missing)},
        {"PARTUUID=" + missing, "/dev/disk/by-partuuid/" + missing,
         unresolved("No such file or directory", "/dev/disk/by-partuuid/" + missing)},
        // A prefix in lower case is a relative path like any other (the working directory is /dev).
        {"uuid=" + uuid, "uuid=" + uuid, unresolved("No such file or directory", "uuid=" + uuid)},
        {"disk/by-uuid/" + uuid, disk.part(1), ""},
        {disk.name(1), disk.part(1), ""},
        {"/etc/passwd/x", "/etc/passwd/x", unresolved("Not a directory", "/etc/passwd/x")},
    };
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir("/dev"), 0);
    for (const Case& c : cases) {
        bed::LogCapture log;
        EXPECT_EQ(resolve_device_path(c.spec), c.expected) << "spec: " << c.spec;
        EXPECT_EQ(log.lines(), c.warning.empty() ? Lines{} : Lines{warning(c.warning)}) << "spec: " << c.spec;
    }
    ASSERT_EQ(chdir(previous), 0);
}

TEST(BlockDevice, MappedDeviceMatchesTheWholeVolumeName) {
    bed::Disk disk({{8, "", "", "", ""}, {8, "", "", "", ""}, {8, "", "", "", ""}});
    // No device-mapper here: partition 3 and the whole disk play the volumes that hold
    // partitions 1 and 2. Partition 1 comes first, and its volume's name begins with the other's.
    bed::bind_holder(disk.devnum(1), disk.name(3), "cryptroot-home");
    bed::bind_holder(disk.devnum(2), disk.loop.substr(5), "cryptroot");

    struct Case {
        std::string volume;
        std::string expected;
    };
    const Case cases[] = {
        {"cryptroot", disk.part(2)},
        {"cryptroot-home", disk.part(1)},
        {"cryptroo", ""},
        {"cryptroot-home2", ""},
        {"cryptroot\n", ""},
    };
    bed::LogCapture log;
    for (const Case& c : cases) {
        EXPECT_EQ(get_mapped_device(c.volume), c.expected) << "volume: " << c.volume;
    }
    EXPECT_EQ(log.lines(), Lines{});
}

TEST(BlockDevice, SizeOfDevicesButNotOfFiles) {
    bed::Disk disk({{40, "", "", "", ""}, {3, "", "", "", ""}});
    bed::LogCapture log;
    EXPECT_EQ(get_device_size(disk.part(1)), 40 * MiB);
    EXPECT_EQ(get_device_size(disk.part(2)), 3 * MiB);
    EXPECT_EQ(get_device_size(disk.loop), std::stoull(trim(bed::must("blockdev --getsize64 " + disk.loop))));
    EXPECT_EQ(log.lines(), Lines{});

    EXPECT_EQ(get_device_size(disk.image), 0u);
    EXPECT_EQ(get_device_size("/dev/brix-no-such-device"), 0u);
    EXPECT_EQ(log.lines(), (Lines{error("failed to get size64 of " + disk.image),
                                  error("cannot open /dev/brix-no-such-device")}));
}

TEST(BlockDevice, BlkidTagsAndSupportedFileSystems) {
    const std::string label = "BRIXLBL" + std::to_string(getpid() % 100000);
    const std::string uuid = "6a1c0f3e-2b4d-4e5f-8a9b-0c1d2e3f4a5b";
    bed::Disk disk({{8, "ext2", "", "", label},
                    {8, "ext3", "", "", ""},
                    {8, "ext4", uuid, "", ""},
                    {120, "btrfs", "", "", ""},
                    {8, "swap", "", "", ""},
                    {20, "", "", "", ""},
                    {8, "", "", "", ""}});
    bed::must("printf pw | cryptsetup luksFormat --type luks2 --batch-mode --pbkdf pbkdf2 "
              "--pbkdf-force-iterations 1000 --key-file - " + disk.part(6));

    struct Case {
        int part;
        std::string type;
        bool supported;
    };
    const Case cases[] = {
        {1, "ext2", true}, {2, "ext3", true}, {3, "ext4", true}, {4, "btrfs", true},
        {5, "swap", false}, {6, "crypto_LUKS", false}, {7, "", false},
    };
    bed::LogCapture log;
    for (const Case& c : cases) {
        EXPECT_EQ(get_blkid_tag(disk.part(c.part), "TYPE"), c.type) << disk.part(c.part);
        EXPECT_EQ(is_supported_filesystem(disk.part(c.part)), c.supported) << disk.part(c.part);
    }
    EXPECT_EQ(get_blkid_tag(disk.part(3), "UUID"), uuid);
    EXPECT_EQ(get_blkid_tag(disk.part(1), "LABEL"), label);
    EXPECT_EQ(get_blkid_tag(disk.part(1), "label"), "") << "tag names are case-sensitive";
    EXPECT_EQ(get_blkid_tag(disk.part(3), "LABEL"), "") << "a file system without a label";
    EXPECT_EQ(get_blkid_tag("/dev/brix-no-such-device", "TYPE"), "");
    EXPECT_FALSE(is_supported_filesystem("/dev/brix-no-such-device"));

    EXPECT_EQ(log.lines(), Lines{});

    OwnPartitionsOnly view(disk);
    ASSERT_TRUE(view.mounted());
    ASSERT_EQ(list_partition_names(), (std::vector<std::string>{disk.loop.substr(5), disk.name(1), disk.name(2),
                                                                disk.name(3), disk.name(4), disk.name(5),
                                                                disk.name(6), disk.name(7)}));
    EXPECT_EQ(find_device_by_label(label), disk.part(1));
    EXPECT_EQ(find_device_by_label(label + "-none"), "");
    EXPECT_EQ(log.lines(), Lines{});
}

TEST(BlockDevice, BlkidSeesAFileSystemMadeJustNow) {
    // The driver reads TYPE, and the cache of an earlier reading must not hide a change.
    bed::Disk disk({{8, "ext4", "", "", ""}, {8, "", "", "", ""}});
    EXPECT_EQ(get_blkid_tag(disk.part(1), "TYPE"), "ext4");
    EXPECT_EQ(get_blkid_tag(disk.part(2), "TYPE"), "");
    bed::must("mkfs.ext2 -q -F " + disk.part(1) + " && mkfs.ext3 -q -F " + disk.part(2) + " >/dev/null");
    EXPECT_EQ(get_blkid_tag(disk.part(1), "TYPE"), "ext2");
    EXPECT_EQ(get_blkid_tag(disk.part(2), "TYPE"), "ext3");
    EXPECT_FALSE(bed::exists("/run/blkid/blkid.tab")) << "the queries leave no cache file behind";
}

TEST(BlockDevice, PartitionTableUuidThroughUdevData) {
    bed::Disk disk({{8, "", "", "", ""}});
    const std::string ptuuid = trim(bed::must("blkid -p -s PTUUID -o value " + disk.loop));
    ASSERT_EQ(ptuuid.size(), 36u);
    // No udev runs here: the database entry that it would write for the disk.
    bed::must("mkdir -p /run/udev/data");
    bed::write_file("/run/udev/data/b" + trim(bed::read_file("/sys/class/block/" + disk.loop.substr(5) + "/dev")),
                    "E:ID_PART_TABLE_UUID=" + ptuuid + "\nE:ID_PART_TABLE_TYPE=gpt\n");

    bed::LogCapture log;
    EXPECT_EQ(get_partition_table_uuid(disk.loop), ptuuid);
    EXPECT_EQ(get_partition_table_uuid(disk.loop.substr(5)), ptuuid);
    EXPECT_EQ(get_partition_table_uuid(disk.part(1)), "") << "no database entry, no property";
    EXPECT_EQ(log.lines(), Lines{});
    EXPECT_EQ(get_partition_table_uuid("/dev/brixnosuchdev"), "");
    EXPECT_EQ(log.lines(), Lines{error("no such block device brixnosuchdev")});
}
