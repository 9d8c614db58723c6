// The boot partition guard on real ext4 partitions, with fstab files written into the sandbox's
// /etc. Every case stacks a marker file system on /boot first: when the guard ends, only the mount
// that the guard made is gone, whichever way mount() went, so the marker shows again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "bed/bed.h"
#include "bed/log_capture.h"
#include "boot_mount.h"
#include "fstab.h"
#include "status.h"

namespace {

constexpr const char* UUID_1 = "7e2c9b14-3a5d-4f60-8b1e-9d4c2a7f0e53";
constexpr const char* PARTUUID_1 = "a41f6d2e-90b3-4c57-b8e2-3f1a7d6c0b94";
constexpr const char* UUID_2 = "1c8e5a3f-6b72-4d09-a5e4-8f2b0c9d7e16";
constexpr const char* UNLINKED_UUID = "00000000-0000-4000-8000-00000000beef";
constexpr const char* FSTAB = "/etc/fstab";
constexpr const char* BOOT = "/boot/";

// Partition 1: ext4, the boot partition ("p1" in its file "which"), label BOOT. Partition 2:
// another ext4 ("p2"). Partition 3: no file system. Partition 4: swap.
class BootMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        disk_ = std::make_unique<bed::Disk>(std::vector<bed::PartSpec>{
            {40, "ext4", UUID_1, PARTUUID_1, "BOOT"}, {40, "ext4", UUID_2, "", ""}, {8, "", "", "", ""}, {8, "swap", "", "", ""}});
        for (int i : {1, 2}) {
            bed::must("mkdir -p /tmp/fill && mount " + disk_->part(i) + " /tmp/fill && echo p" + std::to_string(i) +
                      " > /tmp/fill/which && umount /tmp/fill");
        }
        disk_->link_by_uuid(1);
        disk_->link_by_partuuid(1);
        disk_->link_by_uuid(2);
    }

    std::string fill(const std::string& text) const {
        std::string out = text;
        for (int i : {1, 2, 3, 4}) {
            out = bed::replace_all(out, "@P" + std::to_string(i) + "@", disk_->part(i));
        }
        out = bed::replace_all(out, "@U1@", UUID_1);
        out = bed::replace_all(out, "@PU1@", PARTUUID_1);
        out = bed::replace_all(out, "@U2@", UUID_2);
        out = bed::replace_all(out, "@UNLINKED@", UNLINKED_UUID);
        return out;
    }

    std::unique_ptr<bed::Disk> disk_;
};

struct MountRow {
    const char* name;
    const char* fstab;  // nullptr: no /etc/fstab at all
    const char* mounted;  // "p1" or "p2": the partition found on /boot; "" when mount() fails
    std::vector<std::string> log;
};

TEST_F(BootMountTest, MountsTheBootEntryAndUnmountsOnlyItsOwnMount) {
    const std::vector<MountRow> rows{
        {"device path", "@P1@ /boot ext4 defaults 0 2\n", "p1", {}},
        {"tabs, leading blanks and a seventh word", "  \t@P1@\t/boot\text4\tdefaults\t0\t2\textra\n", "p1", {}},
        {"UUID form", "UUID=@U1@ /boot ext4 defaults 0 2\n", "p1", {}},
        {"PARTUUID form", "PARTUUID=@PU1@ /boot ext4 defaults 0 2\n", "p1", {}},
        {"other entries first", "UUID=@U2@ / ext4 errors=remount-ro 0 1\n\n@P3@ /boot/efi vfat umask=0077 0 1\n"
                                "@P1@ /boot ext4 defaults 0 2\n", "p1", {}},
        {"commented-out entry before the real one", "#@P2@ /boot ext4 defaults 0 2\n@P1@ /boot ext4 defaults 0 2\n", "p1", {}},
        {"two entries: the first wins", "@P2@ /boot ext4 defaults 0 2\n@P1@ /boot ext4 defaults 0 2\n", "p2", {}},
        {"comment after the sixth field", "@P1@ /boot ext4 defaults 0 2 # boot\n", "", {"info: /etc/fstab is needed"}},
        {"four fields", "@P1@ /boot ext4 defaults\n", "", {"info: /etc/fstab is needed"}},
        {"five fields", "@P1@ /boot ext4 defaults 0\n", "", {"info: /etc/fstab is needed"}},
        {"mount point with a slash", "@P1@ /boot/ ext4 defaults 0 2\n", "", {"info: /etc/fstab is needed"}},
        {"empty fstab", "", "", {"info: /etc/fstab is needed"}},
        {"no fstab", nullptr, "", {"warning: failed to open /etc/fstab", "info: /etc/fstab is needed"}},
        // A label is not translated: the text is looked up as a path (twice: by the lookup and by
        // the guard), and a path that does not exist has no type.
        {"label form", "LABEL=BOOT /boot ext4 defaults 0 2\n", "", {"warning: *", "warning: *", "error: Invalid boot device type"}},
        {"UUID without a link", "UUID=@UNLINKED@ /boot ext4 defaults 0 2\n", "",
         {"warning: *", "warning: *", "error: Invalid boot device type"}},
        {"partition without a file system", "@P3@ /boot ext4 defaults 0 2\n", "", {"error: Invalid boot device type"}},
        // The kernel has no "swap" file system: the mount call fails with ENODEV.
        {"mount call refused", "@P4@ /boot swap defaults 0 0\n", "",
         {"info: To load encrypting config, a boot mounting is needed: 19"}},
    };
    for (const MountRow& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.fstab == nullptr) {
            bed::must("rm -f /etc/fstab");
        } else {
            bed::write_file(FSTAB, fill(row.fstab));
        }
        bed::must("mount -t tmpfs marker /boot && echo marker > /boot/marker");
        {
            bed::LogCapture log;
            BootMount guard(BOOT);
            EXPECT_EQ(guard.mount(), *row.mounted != '\0');
            const auto actual = log.messages();
            EXPECT_TRUE(bed::log_matches(actual, row.log)) << "logged:" << bed::joined(actual) << "\nexpected:" << bed::joined(row.log);
            if (*row.mounted != '\0') {
                EXPECT_EQ(bed::read_file("/boot/which"), std::string(row.mounted) + "\n");
            }
        }
        // mount() stacked the partition over the marker, or mounted nothing: the guard took away
        // its own mount and nothing else, so the marker shows, still mounted.
        EXPECT_TRUE(bed::exists("/boot/marker"));
        EXPECT_FALSE(bed::exists("/boot/which"));
        bed::must("umount /boot");
    }
}

// The reason for the guard: what the driver writes under /boot/ lands on the boot partition.
TEST_F(BootMountTest, StatusWrittenWhileMountedLandsOnThePartition) {
    bed::write_file(FSTAB, fill("UUID=@U1@ /boot ext4 defaults 0 2\n"));
    {
        BootMount guard(BOOT);
        ASSERT_TRUE(guard.mount());
        write_encrypt_status(STATUS_PROCESSING);
    }
    EXPECT_FALSE(bed::exists(RESULT_FILE));
    bed::must("mkdir -p /tmp/check && mount -o ro " + disk_->part(1) + " /tmp/check");
    EXPECT_EQ(bed::read_file("/tmp/check/brix-crypt/log/result"), "1|processing");
    bed::must("umount /tmp/check");
}

// A root directory without "boot": the sandbox's own /dev, /sys and /proc, and an /etc of its
// own, entered with chroot and left again through a descriptor of the real root. This is the
// only way to take "/boot/" away without touching the host.
class RootWithoutBoot {
public:
    explicit RootWithoutBoot(const std::string& fstab) {
        bed::must("mkdir -p " + dir_ + "/etc " + dir_ + "/dev " + dir_ + "/sys " + dir_ + "/proc");
        bed::must("mount --bind /dev " + dir_ + "/dev && mount --bind /sys " + dir_ + "/sys && mount --bind /proc " +
                  dir_ + "/proc");
        bed::write_file(dir_ + "/etc/fstab", fstab);
        old_root_ = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        old_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (old_root_ < 0 || old_cwd_ < 0 || chroot(dir_.c_str()) != 0 || chdir("/") != 0) {
            leave();
            throw std::runtime_error("cannot enter " + dir_);
        }
        entered_ = true;
    }
    ~RootWithoutBoot() { leave(); }
    RootWithoutBoot(const RootWithoutBoot&) = delete;
    RootWithoutBoot& operator=(const RootWithoutBoot&) = delete;

private:
    void leave() {
        if (entered_ && (fchdir(old_root_) != 0 || chroot(".") != 0 || fchdir(old_cwd_) != 0)) {
            std::abort();  // a test that cannot get its root back must not go on
        }
        entered_ = false;
        for (int fd : {old_root_, old_cwd_}) {
            if (fd >= 0) close(fd);
        }
        old_root_ = old_cwd_ = -1;
        bed::sh("umount " + dir_ + "/proc " + dir_ + "/sys " + dir_ + "/dev 2>/dev/null");
    }

    const std::string dir_ = "/tmp/root-without-boot";
    int old_root_ = -1;
    int old_cwd_ = -1;
    bool entered_ = false;
};

TEST_F(BootMountTest, MissingMountPointLogsErrnoTwo) {
    const std::string fstab = fill("@P1@ /boot ext4 defaults 0 2\n");
    bed::LogCapture log;
    bool mounted = true;
    {
        RootWithoutBoot root(fstab);
        ASSERT_FALSE(bed::exists(BOOT));
        BootMount guard(BOOT);
        mounted = guard.mount();
    }
    EXPECT_FALSE(mounted);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"info: To load encrypting config, a boot mounting is needed: 2"});
    // Nothing of the partition was mounted anywhere.
    EXPECT_EQ(bed::sh("grep -c '^" + disk_->part(1) + " ' /proc/mounts").out, "0\n");
}

struct LookupRow {
    const char* name;
    const char* fstab;
    const char* device;
    const char* found;
    std::vector<std::string> log;
};

TEST_F(BootMountTest, MountPointIsFoundByTheFileSystemUuid) {
    const std::string source = std::string("info: source uuid: ") + UUID_1;
    const std::string entry_1 = std::string("info: tmp uuid: ") + UUID_1;
    const std::string entry_2 = std::string("info: tmp uuid: ") + UUID_2;
    const std::vector<LookupRow> rows{
        {"device path against a UUID entry", "UUID=@U2@ / ext4 defaults 0 1\nUUID=@U1@ /boot ext4 defaults 0 2\n",
         "@P1@", "/boot", {source, entry_2, entry_1}},
        {"UUID form against a PARTUUID entry", "PARTUUID=@PU1@ /boot ext4 defaults 0 2\n", "UUID=@U1@", "/boot",
         {source, entry_1}},
        {"comments and short lines are no entries; the mount point comes as written",
         "# @P1@ /x ext4 defaults 0 2\n@P1@ /y ext4 defaults\n@P1@ /boot/ ext4 defaults 0 2\n", "@P1@", "/boot/",
         {source, entry_1}},
        {"an entry without a file system logs an empty UUID", "@P3@ /data ext4 defaults 0 2\n@P1@ /boot ext4 defaults 0 2\n",
         "@P1@", "/boot", {source, "info: tmp uuid: ", entry_1}},
        {"no entry on the same file system", "@P2@ / ext4 defaults 0 1\n", "@P1@", "", {source, entry_2}},
        {"device without a file system", "@P3@ /data ext4 defaults 0 2\n", "@P3@", "", {"info: source uuid: "}},
    };
    for (const LookupRow& row : rows) {
        SCOPED_TRACE(row.name);
        bed::write_file(FSTAB, fill(row.fstab));
        bed::LogCapture log;
        EXPECT_EQ(find_fstab_mount_point(fill(row.device), FSTAB), row.found);
        EXPECT_EQ(log.messages(), row.log);
    }
    bed::LogCapture log;
    EXPECT_EQ(find_fstab_mount_point(disk_->part(1), "/etc/fstab.missing"), "");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"warning: failed to open /etc/fstab.missing"});
}

}  // namespace
