// Real shrinks of real file systems on loop partitions, and the failure roads provoked with
// stand-ins bound over the tools' paths. What counts is what is left on the device: the file
// system's size, a clean check, the data file's checksum, the status file and the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "bed/bed.h"
#include "bed/log_capture.h"
#include "fs_resize.h"
#include "status.h"

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
// ext: resize2fs needs room above its minimum (60 MiB of data in 200 MiB works). btrfs: the
// kernel refuses to shrink a btrfs below 256 MiB, so its partition is 256 + 32 MiB and more.
constexpr std::uint64_t EXT_PARTITION_MIB = 200;
constexpr std::uint64_t BTRFS_PARTITION_MIB = 320;
constexpr const char* STATUS_UNTOUCHED = "0|none";
constexpr const char* DATA_FILE = "data";
const std::regex BTRFS_DIR_NAME("btrfs-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

// Binding a stand-in over /sbin/e2fsck also hides /usr/sbin/e2fsck (/sbin is a link into /usr),
// so every test keeps a copy of each real tool, made before any stand-in is bound.
std::string keep_real_tool(const std::string& path) {
    const char* standins = std::getenv("BED_STANDINS");
    if (standins == nullptr) {
        throw std::runtime_error("not inside the test sandbox");
    }
    const std::string dir = std::string(standins) + "/real";
    const std::string copy = dir + path.substr(path.rfind('/'));
    bed::must("mkdir -p " + dir + " && cp -n " + path + " " + copy);
    return copy;
}

// The directories that the btrfs road left in /tmp.
std::vector<std::string> btrfs_dirs() {
    std::vector<std::string> dirs;
    const std::string listing = bed::must("ls -A /tmp");
    std::size_t start = 0;
    for (std::size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string name = listing.substr(start, end - start);
        if (name.rfind("btrfs-", 0) == 0) {
            dirs.push_back(name);
        }
    }
    return dirs;
}

// One partition with a file system holding a file of random data.
class FsResizeTest : public ::testing::Test {
protected:
    void SetUp() override {
        e2fsck_ = keep_real_tool("/usr/sbin/e2fsck");
        resize2fs_ = keep_real_tool("/usr/sbin/resize2fs");
        btrfs_ = keep_real_tool("/usr/bin/btrfs");
        // The driver has written "none" before it shrinks anything.
        write_encrypt_status(STATUS_NONE);
    }

    // A btrfs checksum type names the one that mkfs.btrfs gives the file system; none: its default.
    void make_filesystem(const std::string& type, const std::string& btrfs_csum = "") {
        type_ = type;
        const std::uint64_t mib = type == "btrfs" ? BTRFS_PARTITION_MIB : EXT_PARTITION_MIB;
        disk_ = std::make_unique<bed::Disk>(
            std::vector<bed::PartSpec>{{mib, btrfs_csum.empty() ? type : "", "", "", ""}});
        dev_ = disk_->part(1);
        if (!btrfs_csum.empty()) {
            bed::must("mkfs.btrfs -q -f --csum " + btrfs_csum + " " + dev_ + " >/dev/null");
        }
        bed::must("mkdir -p /tmp/fill && mount " + dev_ + " /tmp/fill && head -c 40M /dev/urandom > /tmp/fill/" +
                  DATA_FILE + " && umount /tmp/fill && rmdir /tmp/fill");
        device_bytes_ = std::stoull(bed::must("blockdev --getsize64 " + dev_));
        if (device_bytes_ != mib * MIB) {
            throw std::runtime_error("partition of unexpected size: " + std::to_string(device_bytes_));
        }
        checksum_ = data_checksum();
        // What the driver asks for: room for the encryption header at the end.
        size_kib_ = (device_bytes_ - 32 * MIB) / 1024;
    }

    std::string data_checksum() const {
        bed::must("mkdir -p /tmp/verify && mount -o ro " + dev_ + " /tmp/verify");
        const std::string sum = bed::must("sha256sum < /tmp/verify/" + std::string(DATA_FILE));
        bed::must("umount /tmp/verify && rmdir /tmp/verify");
        return sum;
    }

    // The size that the file system itself records, in bytes.
    std::uint64_t filesystem_bytes() const {
        if (type_ == "btrfs") {
            return std::stoull(bed::must(btrfs_ + " inspect-internal dump-super " + dev_ +
                                         " | awk '$1 == \"dev_item.total_bytes\" {print $2}'"));
        }
        // The last line of each: a label may forge one before the real one.
        const std::string header = "dumpe2fs -h " + dev_ + " 2>/dev/null";
        const std::uint64_t blocks =
            std::stoull(bed::must(header + " | awk -F: '$1 == \"Block count\" {n = $2} END {print n}'"));
        const std::uint64_t block =
            std::stoull(bed::must(header + " | awk -F: '$1 == \"Block size\" {n = $2} END {print n}'"));
        return blocks * block;
    }

    bool filesystem_clean() const {
        const std::string check = type_ == "btrfs" ? btrfs_ + " check --readonly " : e2fsck_ + " -fn ";
        return bed::sh(check + dev_ + " >/dev/null 2>&1").status == 0;
    }

    bool mounted_anywhere() const {
        return bed::sh("grep -q '^" + dev_ + " ' /proc/mounts").status == 0;
    }

    std::string size_text() const { return std::to_string(size_kib_) + "K"; }

    std::string e2fsck_, resize2fs_, btrfs_;
    std::string type_, dev_, checksum_;
    std::uint64_t device_bytes_ = 0;
    std::uint64_t size_kib_ = 0;
    std::unique_ptr<bed::Disk> disk_;
};

struct FsKind {
    const char* type;
    const char* btrfs_csum;  // "": the file system has none to choose
};

void PrintTo(const FsKind& kind, std::ostream* out) {
    *out << kind.type << (*kind.btrfs_csum != '\0' ? " --csum " : "") << kind.btrfs_csum;
}

class RealShrink : public FsResizeTest, public ::testing::WithParamInterface<FsKind> {};

TEST_P(RealShrink, LeavesACleanSmallerFileSystemWithItsData) {
    make_filesystem(GetParam().type, GetParam().btrfs_csum);
    // Only records the calls: a clean file system is checked once.
    bed::bind_standin("/sbin/e2fsck", "#!/bin/sh\necho \"$*\" >> /tmp/calls-e2fsck\nexec " + e2fsck_ + " \"$@\"\n");
    bed::LogCapture log;
    EXPECT_TRUE(check_and_shrink_filesystem(dev_, size_kib_));

    const auto lines = log.messages();
    if (type_ == "btrfs") {
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "info: size of " + dev_ + " is " + size_text());
        const std::string command = "info: /bin/btrfs filesystem resize " + size_text() + " /tmp/";
        EXPECT_EQ(lines[1].substr(0, command.size()), command);
        EXPECT_TRUE(std::regex_match(lines[1].substr(command.size()), BTRFS_DIR_NAME)) << lines[1];
    } else {
        EXPECT_EQ(lines, (std::vector<std::string>{"info: /sbin/e2fsck -fy " + dev_,
                                                   "info: size of " + dev_ + " is " + size_text(),
                                                   "info: /sbin/resize2fs " + dev_ + " " + size_text()}));
    }
    EXPECT_EQ(bed::read_file("/tmp/calls-e2fsck"), type_ == "btrfs" ? "" : "-fy " + dev_ + "\n");
    EXPECT_EQ(filesystem_bytes(), size_kib_ * 1024);
    EXPECT_TRUE(filesystem_clean());
    EXPECT_FALSE(mounted_anywhere());
    EXPECT_TRUE(btrfs_dirs().empty());
    EXPECT_EQ(data_checksum(), checksum_);
    EXPECT_EQ(bed::read_file(RESULT_FILE), STATUS_UNTOUCHED);
}

// btrfs checksums its superblock with the type chosen at mkfs time, and the shrink check reads
// that superblock: each type must pass it.
INSTANTIATE_TEST_SUITE_P(FileSystems, RealShrink,
                         ::testing::Values(FsKind{"ext2", ""}, FsKind{"ext3", ""}, FsKind{"ext4", ""},
                                           FsKind{"btrfs", "crc32c"}, FsKind{"btrfs", "xxhash"},
                                           FsKind{"btrfs", "sha256"}, FsKind{"btrfs", "blake2"}),
                         [](const ::testing::TestParamInfo<FsKind>& info) {
                             const std::string csum = info.param.btrfs_csum;
                             return std::string(info.param.type) + (csum.empty() ? "" : "_" + csum);
                         });

TEST_F(FsResizeTest, OtherDevicesAreLeftAloneQuietly) {
    bed::Disk disk({{8, "", "", "", ""}, {8, "swap", "", "", ""}});
    for (const std::string& device : {disk.part(1), disk.part(2), std::string("/dev/no-such-device")}) {
        SCOPED_TRACE(device);
        const std::string before = bed::sh("md5sum < " + device + " 2>/dev/null").out;
        bed::LogCapture log;
        EXPECT_FALSE(check_and_shrink_filesystem(device, 1000000));
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(bed::read_file(RESULT_FILE), STATUS_UNTOUCHED);
        EXPECT_EQ(bed::sh("md5sum < " + device + " 2>/dev/null").out, before);
    }
}

// Damage that e2fsck repairs: its first run ends with 1 ("file system modified"), its second
// with 0. The wrapper only records the calls and runs the real tool.
TEST_F(FsResizeTest, CheckThatRepairsIsRunOnceMoreAndTheShrinkGoesOn) {
    make_filesystem("ext4");
    bed::must("mkdir -p /tmp/fill && mount " + dev_ + " /tmp/fill && mkdir /tmp/fill/dir && echo x > /tmp/fill/dir/lost"
              " && umount /tmp/fill && debugfs -w -R 'clri dir/lost' " + dev_ + " 2>/dev/null");
    ASSERT_EQ(bed::sh(e2fsck_ + " -fn " + dev_ + " >/dev/null 2>&1").status, 4) << "the damage is not there";
    bed::bind_standin("/sbin/e2fsck", "#!/bin/sh\necho \"$*\" >> /tmp/calls-e2fsck\nexec " + e2fsck_ + " \"$@\"\n");

    bed::LogCapture log;
    EXPECT_TRUE(check_and_shrink_filesystem(dev_, size_kib_));
    EXPECT_EQ(bed::read_file("/tmp/calls-e2fsck"), "-fy " + dev_ + "\n-fy " + dev_ + "\n");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"info: /sbin/e2fsck -fy " + dev_,
                                                               "info: size of " + dev_ + " is " + size_text(),
                                                               "info: /sbin/resize2fs " + dev_ + " " + size_text()}));
    EXPECT_EQ(filesystem_bytes(), size_kib_ * 1024);
    EXPECT_TRUE(filesystem_clean());
    EXPECT_EQ(data_checksum(), checksum_);
    EXPECT_EQ(bed::read_file(RESULT_FILE), STATUS_UNTOUCHED);
}

TEST_F(FsResizeTest, CheckThatFailsTwiceStopsBeforeTheShrink) {
    make_filesystem("ext4");
    const std::vector<std::pair<const char*, std::string>> standins{
        {"check fails", "#!/bin/sh\necho \"$*\" >> /tmp/calls-e2fsck\nexit 8\n"},
        // Not executable: a tool that cannot be started fails like one that ran and failed.
        {"check cannot start", ""},
    };
    for (const auto& [name, script] : standins) {
        SCOPED_TRACE(name);
        bed::sh("umount /sbin/e2fsck 2>/dev/null; rm -f /tmp/calls-e2fsck");
        bed::bind_standin("/sbin/e2fsck", script);
        if (script.empty()) {
            bed::must("chmod 644 /sbin/e2fsck");
        }
        write_encrypt_status(STATUS_NONE);
        bed::LogCapture log;
        EXPECT_FALSE(check_and_shrink_filesystem(dev_, size_kib_));
        EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                             "info: /sbin/e2fsck -fy " + dev_,
                                             "error: failed to check file system of " + dev_ + ": ext4"}));
        EXPECT_EQ(bed::read_file(RESULT_FILE), "-3|invalid device type");
        if (!script.empty()) {
            EXPECT_EQ(bed::read_file("/tmp/calls-e2fsck"), "-fy " + dev_ + "\n-fy " + dev_ + "\n");
        }
        EXPECT_EQ(filesystem_bytes(), device_bytes_);
    }
    EXPECT_EQ(data_checksum(), checksum_);
}

// The stand-in really shrinks and then reports failure, as a tool that dies late would: only
// the grow-back can bring the file system to the whole device again.
TEST_F(FsResizeTest, FailedExtShrinkIsGrownBack) {
    make_filesystem("ext4");
    bed::bind_standin("/sbin/resize2fs", "#!/bin/sh\necho \"$*\" >> /tmp/calls-resize2fs\n"
                                         "if [ $# -eq 2 ]; then " + resize2fs_ + " \"$@\" || exit 2\n"
                                         "  echo shrunk >> /tmp/calls-resize2fs; exit 1\nfi\n"
                                         "exec " + resize2fs_ + " \"$@\"\n");
    bed::LogCapture log;
    EXPECT_FALSE(check_and_shrink_filesystem(dev_, size_kib_));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"info: /sbin/e2fsck -fy " + dev_,
                                                               "info: size of " + dev_ + " is " + size_text(),
                                                               "info: /sbin/resize2fs " + dev_ + " " + size_text(),
                                                               "error: failed to shrink device"}));
    EXPECT_EQ(bed::read_file("/tmp/calls-resize2fs"), dev_ + " " + size_text() + "\nshrunk\n" + dev_ + "\n");
    EXPECT_EQ(bed::read_file(RESULT_FILE), "-5|failed to resize");
    EXPECT_EQ(filesystem_bytes(), device_bytes_);
    EXPECT_TRUE(filesystem_clean());
    EXPECT_EQ(data_checksum(), checksum_);
}

// A read-only device refuses a read-write mount (EACCES), so the temporary mount fails: the start
// fails, and the status says so.
TEST_F(FsResizeTest, BtrfsThatCannotBeMountedIsLeftAsItWas) {
    make_filesystem("btrfs");
    bed::must("blockdev --setro " + dev_);
    bed::LogCapture log;
    EXPECT_FALSE(check_and_shrink_filesystem(dev_, size_kib_));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"info: failed to mount root ret: -1"});
    EXPECT_EQ(bed::read_file(RESULT_FILE), "-5|failed to resize");
    EXPECT_TRUE(btrfs_dirs().empty());
    EXPECT_FALSE(mounted_anywhere());
    bed::must("blockdev --setrw " + dev_);
    EXPECT_EQ(filesystem_bytes(), device_bytes_);
}

// No temporary directory, no mount: the file system is not touched, and the status says that the
// shrink failed.
TEST_F(FsResizeTest, BtrfsWithoutAMountDirectoryIsLeftAlone) {
    make_filesystem("btrfs");
    bed::must("mount -t tmpfs -o ro tmpfs /tmp");
    bed::LogCapture log;
    EXPECT_FALSE(check_and_shrink_filesystem(dev_, size_kib_));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(mounted_anywhere());
    bed::must("umount /tmp");
    EXPECT_EQ(bed::read_file(RESULT_FILE), "-5|failed to resize");
    EXPECT_EQ(filesystem_bytes(), device_bytes_);
}

TEST_F(FsResizeTest, FailedBtrfsShrinkIsGrownBackAndLeavesAnEmptyDirectory) {
    make_filesystem("btrfs");
    bed::bind_standin("/bin/btrfs", "#!/bin/sh\necho \"$*\" >> /tmp/calls-btrfs\n"
                                    "if [ \"$1 $2\" = 'filesystem resize' ] && [ \"$3\" != max ]; then " +
                                        btrfs_ + " \"$@\" || exit 2\n  echo shrunk >> /tmp/calls-btrfs; exit 1\nfi\n"
                                    "exec " + btrfs_ + " \"$@\"\n");
    bed::LogCapture log;
    EXPECT_FALSE(check_and_shrink_filesystem(dev_, size_kib_));

    const std::vector<std::string> dirs = btrfs_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(std::regex_match(dirs[0], BTRFS_DIR_NAME)) << dirs[0];
    const std::string dir = "/tmp/" + dirs[0];
    EXPECT_EQ(bed::must("ls -A " + dir), "");
    EXPECT_FALSE(mounted_anywhere());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                         "info: size of " + dev_ + " is " + size_text(),
                                         "info: /bin/btrfs filesystem resize " + size_text() + " " + dir,
                                         "error: failed to shrink device {}"}));
    EXPECT_EQ(bed::read_file("/tmp/calls-btrfs"), "filesystem resize " +
                                                      size_text() + " " + dir + "\nshrunk\nfilesystem resize max " +
                                                      dir + "\n");
    EXPECT_EQ(bed::read_file(RESULT_FILE), "-5|failed to resize");
    EXPECT_EQ(filesystem_bytes(), device_bytes_);
    EXPECT_TRUE(filesystem_clean());
    EXPECT_EQ(data_checksum(), checksum_);
}

// A file system that cannot be unmounted after its shrink (a process works inside it) keeps its
// directory: removing the directory must never reach into the mounted file system.
TEST_F(FsResizeTest, BusyBtrfsMountKeepsItsDirectoryAndData) {
    make_filesystem("btrfs");
    bed::bind_standin("/bin/btrfs", "#!/bin/sh\n"
                                    "if [ \"$1 $2\" = 'filesystem resize' ]; then\n"
                                    "  " + btrfs_ + " \"$@\" || exit 2\n"
                                    "  cd \"$4\" || exit 3\n"
                                    "  sleep 600 </dev/null >/dev/null 2>&1 &\n"
                                    "  echo $! > /tmp/busy-pid\n  exit 0\nfi\n"
                                    "exec " + btrfs_ + " \"$@\"\n");
    EXPECT_TRUE(check_and_shrink_filesystem(dev_, size_kib_));

    const std::vector<std::string> dirs = btrfs_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    const std::string dir = "/tmp/" + dirs[0];
    EXPECT_TRUE(mounted_anywhere());
    EXPECT_EQ(bed::must("ls -A " + dir), std::string(DATA_FILE) + "\n");

    const std::string busy = std::to_string(std::stol(bed::read_file("/tmp/busy-pid")));
    bed::must("kill " + busy + " && while kill -0 " + busy + " 2>/dev/null; do sleep 0.1; done");
    bed::must("umount " + dir);
    EXPECT_EQ(filesystem_bytes(), size_kib_ * 1024);
    EXPECT_EQ(data_checksum(), checksum_);
    EXPECT_EQ(bed::read_file(RESULT_FILE), STATUS_UNTOUCHED);
}

// A shrinking tool's word is not enough: the start that follows overwrites the device's last
// 32 MiB, so the size in the file system's own superblock decides -- also when its label forges
// a "Block count" line in front of the real one in a tool's report.
TEST_F(FsResizeTest, ShrinkThatTheFileSystemDoesNotReportIsRefused) {
    for (const std::string label : {"", "\nBlock count: 1"}) {
        SCOPED_TRACE("label " + bed::quote(label));
        make_filesystem("ext4");
        bed::must("tune2fs -L " + bed::quote(label) + " " + dev_ + " >/dev/null");
        ASSERT_EQ(bed::sh("dumpe2fs -h " + dev_ + " 2>/dev/null | grep -c '^Block count:'").out,
                  label.empty() ? "1\n" : "2\n");
        bed::bind_standin("/sbin/resize2fs", "#!/bin/sh\nexit 0\n");
        write_encrypt_status(STATUS_NONE);
        bed::LogCapture log;
        EXPECT_FALSE(check_and_shrink_filesystem(dev_, size_kib_));
        const auto messages = log.messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "error: file system on " + dev_ + " reports " + std::to_string(device_bytes_) +
                                       " bytes after the shrink, more than " + std::to_string(size_kib_ * 1024));
        EXPECT_EQ(bed::read_file(RESULT_FILE), "-5|failed to resize");
        EXPECT_EQ(filesystem_bytes(), device_bytes_);
        EXPECT_EQ(data_checksum(), checksum_);
        bed::sh("umount /sbin/resize2fs");
    }
}

}  // namespace
