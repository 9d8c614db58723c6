// The fingerprint taken before an encryption starts, the decision to roll an interrupted start
// back, and the roll-back itself: on real partitions, after a real "cryptsetup reencrypt
// --init-only", with the device-mapper view made by the stand-in dmsetup.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "bed/bed.h"
#include "bed/crash.h"
#include "bed/device_mapper.h"
#include "bed/log_capture.h"
#include "bed/luks.h"
#include "bed/luks_fixture.h"
#include "bed/planted.h"
#include "bed/superblock_image.h"
#include "block_device.h"
#include "encrypt_backup.h"

namespace {

using bed::LogLine;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

const std::string PARTUUID = "5f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
const std::string FINGERPRINT_FILE = "/boot/brix-crypt/encrypt-backup/" + PARTUUID + ".md5";
const std::string VIEW = "/dev/mapper/dm-" + PARTUUID;
const std::string TABLE_FILE = "/tmp/linear_table_" + PARTUUID;
// btrfs refuses to shrink a file system of 200 MiB by 32 MiB; at 300 MiB it shrinks.
const std::uint64_t PARTITION_MIB = 300;

using bed::trim;

std::string md5_of_first_32_mib(const std::string& dev) {
    return trim(bed::must("head -c 33554432 " + dev + " | md5sum | cut -d' ' -f1"));
}

std::string md5_of_range(const std::string& dev, std::uint64_t offset, std::uint64_t length) {
    return trim(bed::must("dd if=" + dev + " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(offset) +
                          " count=" + std::to_string(length) + " status=none | md5sum | cut -d' ' -f1"));
}

std::string blkid_type(const std::string& dev) {
    return trim(bed::sh("blkid -p -s TYPE -o value " + dev).out);
}

// Lines at warning level or above.
std::vector<LogLine> problems(const std::vector<LogLine>& lines) {
    std::vector<LogLine> found;
    for (const auto& line : lines) {
        if (line.level >= warn) {
            found.push_back(line);
        }
    }
    return found;
}

// The two lines that announce the view, for a device of PARTITION_MIB.
std::vector<LogLine> view_announced() {
    return {{info, "truncated device size: " + std::to_string((PARTITION_MIB - 16) * MIB)},
            {info, "luks2_header_blks: 32768"}};
}

// The table of the roll-back's view of a device of PARTITION_MIB: the moved head, then the device
// from 16 MiB.
std::string view_table(const std::string& dev) {
    const std::string s = std::to_string((PARTITION_MIB - 16) * MIB / 512);
    return "0 32768 linear " + dev + " " + s + "\n32768 " + s + " linear " + dev + " 32768\n";
}

// The table file lives only as long as the view it describes. dmsetup's stand-in behind one that
// first keeps what it was given at TABLE_SEEN and the kind of entry the file was at TABLE_KIND.
const std::string TABLE_SEEN = "/tmp/table-seen";
const std::string TABLE_KIND = "/tmp/table-kind";
void bind_dmsetup_keeping_the_table() {
    bed::bind_standin("/sbin/dmsetup", std::string("#!/bin/bash\n") +
                                           "if [ \"$1\" = create ]; then cp \"$3\" " + TABLE_SEEN +
                                           "; stat -c '%F %h' \"$3\" > " + TABLE_KIND + "; fi\n" + "exec " +
                                           BED_DIR + "/dmsetup \"$@\"\n");
}

// Nothing is left of the view: no link, and no loop device reading its image.
void expect_no_view() {
    EXPECT_FALSE(bed::exists(VIEW));
    EXPECT_EQ(bed::must("losetup -n -l -O BACK-FILE | grep -c -F \"$BED_IMAGES/dm-\" || true"), "0\n");
}

// A partition with a file system and some data files, shrunk by 32 MiB as the driver
// shrinks it before the encryption starts.
class DataPartition {
public:
    explicit DataPartition(const std::string& fs) : disk({{PARTITION_MIB, fs, "", PARTUUID, ""}}), fs(fs) {
        bed::must("mkdir -p /tmp/mnt && mount " + dev() + " /tmp/mnt");
        bed::must("cd /tmp/mnt && for i in 1 2 3 4 5 6 7 8; do head -c 3M /dev/urandom > data$i; done && sync");
        sums = bed::must("cd /tmp/mnt && sha256sum data*");
        const std::string size = std::to_string(PARTITION_MIB - 32) + "M";
        if (fs == "btrfs") {
            bed::must("btrfs filesystem resize " + size + " /tmp/mnt >/dev/null");
            bed::must("umount /tmp/mnt");
        } else {
            bed::must("umount /tmp/mnt");
            // resize2fs wants a freshly checked file system; e2fsck's exit status 1 (something
            // was tidied) is no failure, so the resize alone decides.
            bed::must("e2fsck -fy " + dev() + " >/dev/null 2>&1; resize2fs " + dev() + " " + size + " >/dev/null");
        }
    }

    std::string dev() const { return disk.part(1); }

    // The file system is whole: blkid finds it, its check passes, its data files are unchanged.
    void expect_whole() const {
        EXPECT_EQ(blkid_type(dev()), fs);
        if (fs == "btrfs") {
            EXPECT_EQ(bed::sh("btrfs check --readonly " + dev() + " >/dev/null 2>&1").status, 0);
        } else {
            EXPECT_EQ(bed::sh("e2fsck -fn " + dev() + " >/dev/null 2>&1").status, 0);
        }
        bed::must("mount -o ro " + dev() + " /tmp/mnt");
        EXPECT_EQ(bed::sh("cd /tmp/mnt && sha256sum data*").out, sums);
        bed::must("umount /tmp/mnt");
    }

    bed::Disk disk;
    std::string fs;
    std::string sums;
};

enum class Damage { magics, checksums };

void damage(const std::string& dev, Damage kind) {
    if (kind == Damage::magics) {
        bed::damage_luks_magics(dev);
    } else {
        bed::damage_luks_checksums(dev);
    }
}

// ---- the stand-in dmsetup itself ----

TEST(DmsetupStandin, BuildsTheLinearViewReadOnlyAndRemovesIt) {
    bed::bind_dmsetup();
    bed::LoopFile dev(bed::image_path("source"), 48 * MIB);
    bed::must("head -c " + std::to_string(48 * MIB) + " /dev/urandom > " + dev.loop);
    // The roll-back's view of a 48 MiB device: its last 16 MiB, then the device from 16 MiB on.
    bed::write_file("/tmp/table", "0 32768 linear " + dev.loop + " 65536\n32768 65536 linear " + dev.loop + " 32768\n");
    bed::must("/sbin/dmsetup create view /tmp/table");

    EXPECT_EQ(bed::must("blockdev --getsize64 /dev/mapper/view"), std::to_string(48 * MIB) + "\n");
    EXPECT_EQ(bed::must("blockdev --getro /dev/mapper/view"), "1\n");
    EXPECT_EQ(md5_of_range("/dev/mapper/view", 0, 16 * MIB), md5_of_range(dev.loop, 32 * MIB, 16 * MIB));
    EXPECT_EQ(md5_of_range("/dev/mapper/view", 16 * MIB, 32 * MIB), md5_of_range(dev.loop, 16 * MIB, 32 * MIB));

    bed::must("/sbin/dmsetup remove view");
    EXPECT_FALSE(bed::exists("/dev/mapper/view"));
    EXPECT_EQ(bed::must("losetup -n -l -O BACK-FILE | grep -c -F \"$BED_IMAGES/dm-view\" || true"), "0\n");
}

TEST(DmsetupStandin, FailsWhereDmsetupFails) {
    bed::bind_dmsetup();
    bed::LoopFile dev(bed::image_path("source"), 40 * MIB);
    const std::string sectors = std::to_string(40 * MIB / 512);
    struct Case {
        const char* what;
        std::string table;
    };
    const std::vector<Case> tables = {
        {"another target", "0 8 striped " + dev.loop + " 0\n"},
        {"a device that does not exist", "0 8 linear /dev/no-such-device 0\n"},
        {"a regular file", "0 8 linear /tmp/table 0\n"},
        {"beyond the end of the device", "0 16 linear " + dev.loop + " " + sectors + "\n"},
        {"a gap", "0 8 linear " + dev.loop + " 0\n16 8 linear " + dev.loop + " 0\n"},
        {"an empty table", ""},
        {"a field missing", "0 8 linear " + dev.loop + "\n"},
    };
    for (const auto& c : tables) {
        SCOPED_TRACE(c.what);
        bed::write_file("/tmp/table", c.table);
        EXPECT_NE(bed::sh("/sbin/dmsetup create bad /tmp/table 2>/dev/null").status, 0);
        EXPECT_FALSE(bed::exists("/dev/mapper/bad"));
    }
    EXPECT_NE(bed::sh("/sbin/dmsetup create bad /tmp/no-such-table 2>/dev/null").status, 0);

    bed::write_file("/tmp/table", "0 8 linear " + dev.loop + " 0\n");
    bed::must("/sbin/dmsetup create good /tmp/table");
    EXPECT_NE(bed::sh("/sbin/dmsetup create good /tmp/table 2>/dev/null").status, 0) << "a name in use";
    bed::must("/sbin/dmsetup remove good");
    EXPECT_NE(bed::sh("/sbin/dmsetup remove good 2>/dev/null").status, 0) << "a name not in use";
}

// ---- the fingerprint ----

TEST(SaveMd5, WritesTheFingerprintOfTheFirst32MiB) {
    bed::Disk disk({{64, "", "", PARTUUID, ""}});
    bed::must("head -c " + std::to_string(64 * MIB) + " /dev/urandom > " + disk.part(1));
    disk.link_by_partuuid(1);
    const std::string expected = md5_of_first_32_mib(disk.part(1));
    {
        EncryptBackup backup("PARTUUID=" + PARTUUID);
        EXPECT_EQ(backup.device, disk.part(1));
        EXPECT_EQ(backup.md5, "");
        bed::LogCapture log;
        EXPECT_TRUE(backup.save_md5());
        EXPECT_EQ(backup.md5, expected);
        EXPECT_EQ(bed::read_file(FINGERPRINT_FILE), expected + "\n");
        EXPECT_EQ(log.lines(), (std::vector<LogLine>{{info, "md5 of device to encrypt in front 32M: " + expected}}));

        // A second fingerprint replaces the first.
        bed::must("head -c 1M /dev/urandom | dd of=" + disk.part(1) + " bs=1M seek=3 conv=notrunc status=none");
        EXPECT_TRUE(backup.save_md5());
        EXPECT_EQ(bed::read_file(FINGERPRINT_FILE), md5_of_first_32_mib(disk.part(1)) + "\n");
        EXPECT_NE(backup.md5, expected);
    }
    // The guard's end leaves the fingerprint: only what it proves may take it away.
    EXPECT_TRUE(bed::exists(FINGERPRINT_FILE));
}

TEST(SaveMd5, WritesNothingWithoutADeviceAFingerprintOrAPartuuid) {
    bed::Disk disk({{16, "", "", PARTUUID, ""}});
    bed::LoopFile bare(bed::image_path("bare"), 40 * MIB);
    struct Case {
        const char* what;
        std::string device;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no device", "", "empty device for md5"},
        {"shorter than 32 MiB", disk.part(1), "empty md5"},
        {"no PARTUUID", bare.loop, "no partuuid for md5 device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EncryptBackup backup(c.device);
        bed::LogCapture log;
        EXPECT_FALSE(backup.save_md5());
        const auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), (LogLine{err, c.error}));
        EXPECT_FALSE(bed::exists("/boot/brix-crypt"));
    }
}

TEST(SaveMd5, BackupDirectoryThatCannotBeMade) {
    bed::Disk disk({{40, "", "", PARTUUID, ""}});
    bed::write_file("/boot/brix-crypt", "a file where the directory belongs");
    EncryptBackup backup(disk.part(1));
    bed::LogCapture log;
    EXPECT_FALSE(backup.save_md5());
    EXPECT_EQ(problems(log.lines()), (std::vector<LogLine>{{err, "failed to save md5 file"}}));
}

// The fingerprint must be on the boot partition itself: saved through a link, or into another file
// system mounted on the way (a RAM file system), it would be gone after the power loss it is for.
// Nothing is saved there, and the line names the place.
TEST(SaveMd5, OnlyIntoADirectoryOfTheBootPartitionItself) {
    bed::Disk disk({{40, "", "", PARTUUID, ""}});
    bed::must("head -c " + std::to_string(40 * MIB) + " /dev/urandom > " + disk.part(1));
    struct Case {
        const char* name;
        std::string setup;
        std::string place;  // what the line names
    };
    const Case cases[] = {
        {"the backup directory a link", "mkdir -p /tmp/elsewhere /boot/brix-crypt && ln -s /tmp/elsewhere "
                                        "/boot/brix-crypt/encrypt-backup",
         "/boot/brix-crypt/encrypt-backup/"},
        {"the programs' directory a link", "mkdir -p /tmp/elsewhere && ln -s /tmp/elsewhere /boot/brix-crypt",
         "/boot/brix-crypt/"},
        {"a RAM file system mounted on the backup directory",
         "mkdir -p /boot/brix-crypt/encrypt-backup && mount -t tmpfs tmpfs /boot/brix-crypt/encrypt-backup",
         "/boot/brix-crypt/encrypt-backup/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bed::must(c.setup);
        EncryptBackup backup(disk.part(1));
        bed::LogCapture log;
        EXPECT_FALSE(backup.save_md5());
        EXPECT_EQ(problems(log.lines()),
                  (std::vector<LogLine>{
                      {err, c.place + " is not a directory of the boot partition itself (a link, or another file "
                                      "system mounted there): nothing is saved there; make it a plain directory on "
                                      "the boot partition"},
                      {err, "failed to save md5 file"}}));
        EXPECT_EQ(bed::sh("find /tmp/elsewhere /boot/brix-crypt -type f 2>/dev/null").out, "");
        bed::sh("umount /boot/brix-crypt/encrypt-backup 2>/dev/null; rm -rf /boot/brix-crypt /tmp/elsewhere");
    }
}

// A removal that fails (here the boot partition is read-only) is the one case where a fingerprint
// that served stays behind: each file that stays is said, with its path and why.
TEST(RemoveBackup, FailuresAreLoggedWithTheirPaths) {
    const std::string mark = "/boot/brix-crypt/encrypt-backup/" + PARTUUID + ".copy-back";
    bed::Disk disk({{40, "", "", PARTUUID, ""}});
    bed::must("mkdir -p /boot/brix-crypt/encrypt-backup");
    for (const std::string& file : {FINGERPRINT_FILE, mark}) {
        bed::write_file(file, "0123456789abcdef0123456789abcdef\n");
    }
    bed::must("mount --bind /boot /boot && mount -o remount,ro,bind /boot");
    EncryptBackup backup(disk.part(1));
    bed::LogCapture log;
    backup.remove_backup();
    const auto lines = log.lines();
    bed::must("umount /boot");
    EXPECT_EQ(lines, (std::vector<LogLine>{{err, "failed to remove " + mark + ": Read-only file system"},
                                           {err, "failed to remove " + FINGERPRINT_FILE + ": Read-only file system"}}));
    EXPECT_TRUE(bed::exists(FINGERPRINT_FILE));
    EXPECT_TRUE(bed::exists(mark));
}

// A fingerprint belongs to its device: removing it leaves every other device's fingerprint, and
// the directory goes with the last one.
TEST(RemoveBackup, RemovesOnlyTheDevicesOwnFiles) {
    const std::string other = "/boot/brix-crypt/encrypt-backup/0e0e0e0e-1111-4222-8333-444455556666.md5";
    const std::string mark = "/boot/brix-crypt/encrypt-backup/" + PARTUUID + ".copy-back";
    bed::Disk disk({{40, "", "", PARTUUID, ""}});
    bed::must("mkdir -p /boot/brix-crypt/encrypt-backup");
    for (const std::string& file : {FINGERPRINT_FILE, mark, other}) {
        bed::write_file(file, "0123456789abcdef0123456789abcdef\n");
    }
    EncryptBackup backup(disk.part(1));
    bed::LogCapture log;
    backup.remove_backup();
    EXPECT_FALSE(bed::exists(FINGERPRINT_FILE));
    EXPECT_FALSE(bed::exists(mark));
    EXPECT_TRUE(bed::exists(other));
    backup.remove_backup();
    EXPECT_TRUE(bed::exists(other));

    bed::must("rm " + other);
    backup.remove_backup();
    EXPECT_FALSE(bed::exists("/boot/brix-crypt/encrypt-backup"));
    EXPECT_TRUE(bed::exists("/boot/brix-crypt"));
    // A device without a PARTUUID has no fingerprint of its own: nothing is removed.
    bed::must("mkdir -p /boot/brix-crypt/encrypt-backup && touch " + other);
    EncryptBackup("").remove_backup();
    EXPECT_TRUE(bed::exists(other));
    EXPECT_TRUE(log.lines().empty());
}

// ---- deciding on a roll-back ----

TEST(NeedRecovery, RepairableHeaderIsLeftAlone) {
    bed::bind_dmsetup();
    DataPartition part("ext4");
    EncryptBackup backup(part.dev());
    ASSERT_TRUE(backup.save_md5());
    bed::luks_init_only(part.dev());

    bed::LogCapture log;
    EXPECT_EQ(backup.need_recovery(), StartFound::completed);
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{warn, "luks header can be repair, no need to recover"}}));
    EXPECT_FALSE(bed::exists(TABLE_FILE));
    EXPECT_EQ(blkid_type(part.dev()), "crypto_LUKS");
}

TEST(NeedRecovery, StatusOtherThanZeroOrOneIsNotRecoverable) {
    // A LUKS2 volume whose start has finished, with a header cryptsetup cannot repair.
    bed::Disk disk({{64, "", "", PARTUUID, ""}});
    bed::format_luks_volume(disk.part(1), {""});
    bed::damage_luks_checksums(disk.part(1));
    EncryptBackup backup(disk.part(1));
    bed::LogCapture log;
    EXPECT_EQ(backup.need_recovery(), StartFound::undecided);
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{warn, "the status of device not recoverable: 3"}}));
    EXPECT_FALSE(bed::exists(TABLE_FILE));
}

TEST(NeedRecovery, SmallOrUnreadableDeviceEndsSilently) {
    bed::bind_dmsetup();
    bed::Disk disk({{32, "", "", PARTUUID, ""}});
    for (const std::string& device : {disk.part(1), std::string("/dev/no-such-device")}) {
        SCOPED_TRACE(device);
        EncryptBackup backup(device);
        bed::LogCapture log;
        EXPECT_EQ(backup.need_recovery(), StartFound::none);
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.text.find("truncated device size"), std::string::npos) << line;
        }
        EXPECT_FALSE(bed::exists(TABLE_FILE));
    }
}

TEST(NeedRecovery, NoFingerprintMeansNoRollBack) {
    bind_dmsetup_keeping_the_table();
    DataPartition part("ext4");
    bed::luks_init_only(part.dev());
    bed::damage_luks_checksums(part.dev());
    EncryptBackup backup(part.dev());

    bed::LogCapture log;
    EXPECT_EQ(backup.need_recovery(), StartFound::none);
    auto expected = view_announced();
    expected.push_back({err, "no saved md5"});
    EXPECT_EQ(log.lines(), expected);
    expect_no_view();
    // The table stays in /tmp: it shows which view this boot built.
    EXPECT_EQ(bed::read_file(TABLE_FILE), view_table(part.dev()));
    EXPECT_EQ(bed::read_file(TABLE_SEEN), view_table(part.dev()));
    EXPECT_EQ(blkid_type(part.dev()), "crypto_LUKS");
}

// The table file lies in /tmp, open to every user, and the roll-back runs as root: whatever
// someone planted at its name is replaced by a new file, and nothing is written through it.
TEST(NeedRecovery, PlantedEntriesAtTheTableFileAreReplaced) {
    bind_dmsetup_keeping_the_table();
    DataPartition part("ext4");
    bed::luks_init_only(part.dev());
    bed::damage_luks_checksums(part.dev());
    for (const bed::Plant& c : bed::planted_links(TABLE_FILE)) {
        SCOPED_TRACE(c.kind);
        bed::plant(TABLE_FILE, c);
        EncryptBackup backup(part.dev());
        EXPECT_EQ(backup.need_recovery(), StartFound::none);
        expect_no_view();
        bed::expect_nothing_written_through_plant();
        EXPECT_EQ(bed::read_file(TABLE_KIND), "regular file 1\n");
        EXPECT_EQ(bed::read_file(TABLE_SEEN), view_table(part.dev()));
        bed::expect_plant_replaced(TABLE_FILE);
        EXPECT_EQ(bed::read_file(TABLE_FILE), view_table(part.dev()));
    }
}

TEST(NeedRecovery, FingerprintThatDoesNotMatch) {
    bed::bind_dmsetup();
    DataPartition part("ext4");
    const std::string original = md5_of_first_32_mib(part.dev());
    bed::luks_init_only(part.dev());
    bed::damage_luks_magics(part.dev());
    const std::string other = "0123456789abcdef0123456789abcdef";
    bed::must("mkdir -p /boot/brix-crypt/encrypt-backup");
    bed::write_file(FINGERPRINT_FILE, other + "\n");
    EncryptBackup backup(part.dev());

    bed::LogCapture log;
    EXPECT_EQ(backup.need_recovery(), StartFound::unproven);
    EXPECT_EQ(problems(log.lines()), (std::vector<LogLine>{{err, "no matched md5 " + other + " vs " + original}}));
    expect_no_view();
}

TEST(NeedRecovery, ViewThatCannotBeMade) {
    DataPartition part("ext4");
    EncryptBackup backup(part.dev());
    ASSERT_TRUE(backup.save_md5());
    bed::luks_init_only(part.dev());
    bed::damage_luks_checksums(part.dev());
    bed::bind_standin("/sbin/dmsetup", "#!/bin/sh\necho \"$@\" >> /tmp/dmsetup-calls\nexit 1\n");

    bed::LogCapture log;
    EXPECT_EQ(backup.need_recovery(), StartFound::undecided);
    EXPECT_EQ(problems(log.lines()), (std::vector<LogLine>{{err, "failed to create device mapper"}}));
    // No removal follows a creation that failed.
    EXPECT_EQ(bed::read_file("/tmp/dmsetup-calls"), "create dm-" + PARTUUID + " " + TABLE_FILE + "\n");
    // The table stays with the view that could not be made.
    EXPECT_EQ(bed::read_file(TABLE_FILE), view_table(part.dev()));
}

struct RollBackCase {
    std::string fs;
    Damage damage;
};

void PrintTo(const RollBackCase& c, std::ostream* out) {
    *out << c.fs << (c.damage == Damage::magics ? ", magics zeroed" : ", checksums damaged");
}

class RollBack : public testing::TestWithParam<RollBackCase> {};

TEST_P(RollBack, InterruptedStartIsRecognisedAndUndone) {
    bed::bind_dmsetup();
    DataPartition part(GetParam().fs);
    EncryptBackup backup(part.dev());
    ASSERT_TRUE(backup.save_md5());
    bed::luks_init_only(part.dev());
    damage(part.dev(), GetParam().damage);
    ASSERT_NE(blkid_type(part.dev()), GetParam().fs);

    bed::LogCapture log;
    EXPECT_EQ(backup.need_recovery(), StartFound::roll_back);
    EXPECT_EQ(log.lines(), view_announced());
    expect_no_view();
    EXPECT_EQ(bed::read_file(TABLE_FILE), view_table(part.dev())) << "the table file stays in /tmp";

    log.clear();
    const std::string tail = md5_of_range(part.dev(), (PARTITION_MIB - 16) * MIB, 16 * MIB);
    EXPECT_TRUE(backup.restore_fs_header());
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{info, "truncated device size: " + std::to_string((PARTITION_MIB - 16) * MIB)}}));
    part.expect_whole();
    EXPECT_EQ(md5_of_range(part.dev(), (PARTITION_MIB - 16) * MIB, 16 * MIB), tail) << "the last 16 MiB are not changed";
}

INSTANTIATE_TEST_SUITE_P(
    FileSystemsAndDamages, RollBack,
    testing::Values(RollBackCase{"ext4", Damage::magics}, RollBackCase{"ext4", Damage::checksums},
                    RollBackCase{"ext3", Damage::checksums}, RollBackCase{"ext2", Damage::magics},
                    RollBackCase{"btrfs", Damage::magics}, RollBackCase{"btrfs", Damage::checksums}),
    [](const testing::TestParamInfo<RollBackCase>& p) {
        return p.param.fs + (p.param.damage == Damage::magics ? "_magics_zeroed" : "_checksums_damaged");
    });

// A file system that the view shows but that the roll-back must not trust.
struct UntrustedCase {
    std::string name;
    std::string fs;
    std::string spoil;  // a command run on the partition (as $0) before the fingerprint is taken
    std::vector<LogLine> problems;
};

void PrintTo(const UntrustedCase& c, std::ostream* out) {
    *out << c.name;
}

class UntrustedView : public testing::TestWithParam<UntrustedCase> {};

TEST_P(UntrustedView, IsNotRolledBack) {
    const UntrustedCase& c = GetParam();
    bed::bind_dmsetup();
    DataPartition part(c.fs);
    if (!c.spoil.empty()) {
        bed::must("sh -c " + bed::quote(c.spoil + " >/dev/null 2>&1") + " " + part.dev());
    }
    ASSERT_EQ(blkid_type(part.dev()), c.fs);
    EncryptBackup backup(part.dev());
    ASSERT_TRUE(backup.save_md5());
    bed::luks_init_only(part.dev());
    bed::damage_luks_checksums(part.dev());

    bed::LogCapture log;
    EXPECT_EQ(backup.need_recovery(), StartFound::undecided);
    auto expected = view_announced();
    expected.insert(expected.end(), c.problems.begin(), c.problems.end());
    EXPECT_EQ(log.lines(), expected);
    expect_no_view();
}

INSTANTIATE_TEST_SUITE_P(
    Views, UntrustedView,
    testing::Values(
        // The root inode cleared, and the file system marked for a full check, which "e2fsck -n"
        // then makes.
        UntrustedCase{"ext4_failing_its_check", "ext4", "debugfs -w -R 'clri <2>' \"$0\" && tune2fs -E force_fsck \"$0\"",
                      {{err, "faled to check ext4 fs"}}},
        // Everything after the first MiB zeroed, the superblock at 64 KiB kept: blkid still sees
        // btrfs, its check fails, and nothing is logged.
        UntrustedCase{"btrfs_failing_its_check", "btrfs",
                      "dd if=/dev/zero of=\"$0\" bs=1M seek=1 count=" + std::to_string(PARTITION_MIB - 33) +
                          " conv=notrunc status=none",
                      {}}),
    [](const testing::TestParamInfo<UntrustedCase>& p) { return p.param.name; });

TEST(NeedRecovery, FinalRemovalThatFails) {
    const std::string standin = bed::bind_dmsetup();
    DataPartition part("ext4");
    EncryptBackup backup(part.dev());
    ASSERT_TRUE(backup.save_md5());
    bed::luks_init_only(part.dev());
    bed::damage_luks_magics(part.dev());
    // Creation works; removal reports a busy device and leaves the view.
    bed::bind_standin("/sbin/dmsetup", "#!/bin/sh\n[ \"$1\" = remove ] && exit 1\nexec " + standin + " \"$@\"\n");

    bed::LogCapture log;
    EXPECT_EQ(backup.need_recovery(), StartFound::undecided);
    EXPECT_EQ(log.lines(), view_announced());
    EXPECT_TRUE(bed::exists(VIEW));
    bed::must(standin + " remove dm-" + PARTUUID);
}

// A view of something that is no file system at all proves nothing, whatever its fingerprint.
TEST(NeedRecovery, ViewOfNoKnownFileSystem) {
    bed::bind_dmsetup();
    bed::Disk disk({{PARTITION_MIB, "", "", PARTUUID, ""}});
    bed::must("head -c 64M /dev/urandom > " + disk.part(1));
    EncryptBackup backup(disk.part(1));
    ASSERT_TRUE(backup.save_md5());
    bed::luks_init_only(disk.part(1));
    bed::damage_luks_checksums(disk.part(1));

    bed::LogCapture log;
    EXPECT_EQ(backup.need_recovery(), StartFound::undecided);
    auto expected = view_announced();
    expected.push_back({err, "not recoverable fs "});
    EXPECT_EQ(log.lines(), expected);
    expect_no_view();
}

// A fingerprint that the device itself still shows: the start never moved anything, so the
// fingerprint has served and the device is an ordinary file system.
TEST(NeedRecovery, DeviceThatStillMatchesItsFingerprint) {
    bed::bind_dmsetup();
    DataPartition part("ext4");
    EncryptBackup backup(part.dev());
    ASSERT_TRUE(backup.save_md5());

    bed::LogCapture log;
    EXPECT_EQ(backup.need_recovery(), StartFound::nothing_moved);
    // An ext4 head is no LUKS2 metadata: the status reader says so before the view is made.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0].text.rfind("failed to get luks status: ", 0), 0u) << lines[0];
    EXPECT_EQ(std::vector<LogLine>(lines.begin() + 1, lines.begin() + 3), view_announced());
    EXPECT_EQ(lines[3], (LogLine{info, "device still matches its saved md5: nothing was moved"}));
    expect_no_view();
}

// A roll-back cut off part way leaves the device's head partly copied back, so the device may
// show its file system again. The view's source at the end was never written: the view still
// proves the layout, and the copy can be made again.
TEST(NeedRecovery, CopyBackCutOffIsRolledBackAgain) {
    bed::bind_dmsetup();
    DataPartition part("ext4");
    EncryptBackup backup(part.dev());
    ASSERT_TRUE(backup.save_md5());
    bed::luks_init_only(part.dev());
    bed::restore_moved_head(part.dev(), 0, MIB);
    ASSERT_EQ(blkid_type(part.dev()), "ext4");

    EXPECT_EQ(backup.need_recovery(), StartFound::roll_back);
    EXPECT_TRUE(backup.restore_fs_header());
    part.expect_whole();
}

// A file system that has written its own head since the fingerprint was taken is the live one:
// the moved copy is never put over it. Here the head is put back by hand after the start and then
// changed; the view still reproduces the fingerprint.
struct LiveCase {
    std::string name;
    std::string fs;
    std::string change;  // run on the partition ($0) once its head is back; "" counts one mount more
    bool marked;         // a copy-back had begun (its mark is on the boot partition)
    StartFound found;
};

void PrintTo(const LiveCase& c, std::ostream* out) {
    *out << c.name;
}

class LiveHead : public testing::TestWithParam<LiveCase> {};

// One mount more in the ext superblock, and nothing else written: every tool that could do it also
// writes the backup superblocks, one of which lies in what the view shows.
void count_a_mount(const std::string& device) {
    std::fstream dev(device, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<std::uint8_t> sb(1024);
    dev.seekg(1024);
    dev.read(reinterpret_cast<char*>(sb.data()), 1024);
    sbimage::put(sb, 0x34, sb[0x34] + 1, 1);
    sbimage::put(sb, 0x3FC, ~sbimage::crc32c_bitwise(sb.data(), 0x3FC), 4);
    dev.seekp(1024);
    dev.write(reinterpret_cast<const char*>(sb.data()), 1024);
    dev.flush();
    ASSERT_TRUE(dev.good());
}

const std::string USE = "mount \"$0\" /tmp/mnt && echo later > /tmp/mnt/later && umount /tmp/mnt";

TEST_P(LiveHead, IsNeverCopiedOver) {
    const LiveCase& c = GetParam();
    bed::bind_dmsetup();
    DataPartition part(c.fs);
    EncryptBackup backup(part.dev());
    ASSERT_TRUE(backup.save_md5());
    bed::luks_init_only(part.dev());
    bed::restore_moved_head(part.dev(), 0, 16 * MIB);
    if (c.marked) {
        ASSERT_TRUE(backup.mark_copy_back());
        EXPECT_EQ(bed::read_file("/boot/brix-crypt/encrypt-backup/" + PARTUUID + ".copy-back"),
                  bed::read_file(FINGERPRINT_FILE));
    }
    if (c.change.empty()) {
        count_a_mount(part.dev());
    } else {
        bed::must("sh -c " + bed::quote(c.change + " >/dev/null 2>&1") + " " + part.dev());
    }
    const std::string before = md5_of_first_32_mib(part.dev());

    bed::LogCapture log;
    EXPECT_EQ(backup.need_recovery(), c.found);
    expect_no_view();
    if (c.found == StartFound::stale) {
        EXPECT_EQ(problems(log.lines()).back(),
                  (LogLine{warn, "device " + part.dev() + " holds a file system written after its md5 was saved: "
                                 "the saved md5 is stale, " + FINGERPRINT_FILE + " removed"}));
        EXPECT_FALSE(bed::exists("/boot/brix-crypt/encrypt-backup"));
    } else {
        EXPECT_TRUE(bed::exists(FINGERPRINT_FILE));
    }
    if (c.found == StartFound::roll_back) {
        EXPECT_TRUE(backup.restore_fs_header());
        part.expect_whole();
    } else {
        EXPECT_EQ(md5_of_first_32_mib(part.dev()), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, LiveHead,
    testing::Values(
        LiveCase{"ext4_mounted_and_written", "ext4", USE, false, StartFound::stale},
        LiveCase{"btrfs_mounted_and_written", "btrfs", USE, false, StartFound::stale},
        // Made anew without a discard: the moved copy keeps its superblock, of another file system.
        LiveCase{"ext4_made_anew", "ext4", "mkfs.ext4 -q -F -E nodiscard \"$0\"", false, StartFound::stale},
        // mkfs discards the whole device by default: the moved copy is gone, so nothing shows
        // which file system is the later one. A clone of the device from before the start looks
        // the same: the fingerprint stays.
        LiveCase{"ext4_made_anew_discarding_the_moved_copy", "ext4", "mkfs.ext4 -q -F \"$0\"", false,
                 StartFound::unproven},
        // A later state that fails its check: nothing proves which copy to keep.
        LiveCase{"ext4_written_then_failing_its_check", "ext4",
                 USE + " && debugfs -w -R 'clri <2>' \"$0\" && tune2fs -E force_fsck \"$0\"", false,
                 StartFound::live_unchecked},
        // A LUKS2 secondary header magic in btrfs's unused first 64 KiB: a start may be under way.
        LiveCase{"btrfs_written_with_a_luks_signature", "btrfs",
                 USE + " && printf 'SKUL\\272\\276' | dd of=\"$0\" bs=1 seek=16384 conv=notrunc", false,
                 StartFound::live_unchecked},
        LiveCase{"ext4_mounted_once_more", "ext4", "", false, StartFound::stale},
        // A mark outlives a copy-back that completed when its removal fails or is cut off: the
        // system that ran on the head since is the live one, whatever the mark says.
        LiveCase{"ext4_mounted_after_a_copy_back_began", "ext4", "", true, StartFound::stale},
        LiveCase{"btrfs_written_after_a_copy_back_began", "btrfs", USE, true, StartFound::stale}),
    [](const testing::TestParamInfo<LiveCase>& p) { return p.param.name; });

TEST(MarkCopyBack, MarkThatCannotBeWritten) {
    DataPartition part("ext4");
    EncryptBackup backup(part.dev());
    ASSERT_TRUE(backup.save_md5());
    const std::string mark = "/boot/brix-crypt/encrypt-backup/" + PARTUUID + ".copy-back";
    bed::must("mkdir -p " + mark + "/blocked");

    bed::LogCapture log;
    EXPECT_FALSE(backup.mark_copy_back());
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{
                               {err, "failed to mark the copy-back of " + part.dev() + " in " + mark +
                                         ": no copy-back on this boot"}}));
    EXPECT_TRUE(bed::exists(FINGERPRINT_FILE));
}

TEST(RemoveIfUnmoved, OnlyWhileTheDeviceShowsTheFingerprint) {
    DataPartition part("ext4");
    EncryptBackup backup(part.dev());
    ASSERT_TRUE(backup.save_md5());
    EXPECT_TRUE(backup.remove_if_unmoved());
    EXPECT_FALSE(bed::exists(FINGERPRINT_FILE));

    ASSERT_TRUE(backup.save_md5());
    bed::must("head -c 1M /dev/urandom | dd of=" + part.dev() + " bs=1M seek=20 conv=notrunc status=none");
    EXPECT_FALSE(backup.remove_if_unmoved());
    EXPECT_TRUE(bed::exists(FINGERPRINT_FILE));
}

// ---- moving the file system's start back ----

TEST(RestoreFsHeader, DeviceOf32MiBIsTooSmall) {
    bed::LoopFile dev(bed::image_path("small"), 32 * MIB);
    bed::must("head -c " + std::to_string(32 * MIB) + " /dev/urandom > " + dev.loop);
    const std::string before = md5_of_first_32_mib(dev.loop);
    EncryptBackup backup(dev.loop);
    bed::LogCapture log;
    EXPECT_FALSE(backup.restore_fs_header());
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{info, "truncated device size: 16777216"}, {err, "too small device"}}));
    EXPECT_EQ(md5_of_first_32_mib(dev.loop), before);
}

TEST(RestoreFsHeader, CopiesTheLast16MiBToTheFrontBeyond4GiB) {
    // A sparse 5 GiB device: only the regions written here take memory.
    const std::uint64_t size = 5ULL << 30;
    bed::LoopFile dev(bed::image_path("large"), size);
    const std::uint64_t tail = size - 16 * MIB;
    bed::must("head -c 16M /dev/urandom | dd of=" + dev.loop + " bs=1M oflag=seek_bytes seek=" + std::to_string(tail) +
              " conv=notrunc status=none");
    bed::must("head -c 16M /dev/urandom | dd of=" + dev.loop + " bs=1M seek=16 conv=notrunc status=none");
    const std::string moved = md5_of_range(dev.loop, tail, 16 * MIB);
    const std::string kept = md5_of_range(dev.loop, 16 * MIB, 16 * MIB);
    ASSERT_NE(md5_of_range(dev.loop, 0, 16 * MIB), moved);

    EncryptBackup backup(dev.loop);
    bed::LogCapture log;
    EXPECT_TRUE(backup.restore_fs_header());
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{info, "truncated device size: " + std::to_string(tail)}}));
    EXPECT_EQ(md5_of_range(dev.loop, 0, 16 * MIB), moved);
    EXPECT_EQ(md5_of_range(dev.loop, 16 * MIB, 16 * MIB), kept);
    EXPECT_EQ(md5_of_range(dev.loop, tail, 16 * MIB), moved);
}

TEST(RestoreFsHeader, DeviceThatRefusesWrites) {
    // A read-only loop device opens for writing here; the write itself fails.
    const std::string image = bed::image_path("read-only");
    bed::must("head -c 48M /dev/urandom > " + image);
    const std::string before = md5_of_range(image, 0, 16 * MIB);
    const std::string loop = trim(bed::must("losetup -f --show -r " + image));
    EncryptBackup backup(loop);
    bed::LogCapture log;
    const bool restored = backup.restore_fs_header();
    const auto lines = log.lines();
    bed::sh("losetup -d " + loop);
    EXPECT_FALSE(restored);
    EXPECT_EQ(lines, (std::vector<LogLine>{{info, "truncated device size: " + std::to_string(32 * MIB)},
                                           {err, "failed to write fs header"}}));
    EXPECT_EQ(md5_of_range(image, 0, 16 * MIB), before);
}

}  // namespace

// The fingerprint itself: the MD5 of a device's prefix.
namespace {

using Lines = std::vector<LogLine>;

const std::string EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e";  // RFC 1321, MD5 ("")

LogLine error(const std::string& text) {
    return {err, text};
}

}  // namespace

TEST(Fingerprint, Md5OfPrefixAgreesWithMd5sum) {
    struct Case {
        std::uint64_t size;  // bytes of random data in the file
        std::uint64_t n;     // prefix length asked for
        bool enough;         // the file holds the prefix
    };
    const Case cases[] = {
        {32 * MIB, 32 * MIB, true},
        {32 * MIB - 1, 32 * MIB, false},
        {33 * MIB + 5, 32 * MIB, true},
        {3 * MIB + 7, 3 * MIB + 5, true},  // several large reads and a short last one
        {3 * MIB + 5, 3 * MIB + 7, false},
        {5000, 3000, true},  // the last read asks for the 952 bytes left
        {3000, 3000, true},
        {2999, 3000, false},
        {0, 1, false},
        {0, 0, true},
        {5000, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", n " + std::to_string(c.n));
        const std::string file = bed::image_path("md5");
        bed::must("head -c " + std::to_string(c.size) + " /dev/urandom > " + file);
        bed::LogCapture log;
        const std::string md5 = md5_of_device_prefix(file, c.n);
        if (c.enough) {
            const std::string expected =
                trim(bed::must("head -c " + std::to_string(c.n) + " " + file + " | md5sum | cut -d' ' -f1"));
            EXPECT_EQ(md5, expected);
            EXPECT_EQ(log.lines(), Lines{});
            if (c.n == 0) {
                EXPECT_EQ(md5, EMPTY_MD5);
            }
        } else {
            EXPECT_EQ(md5, "");
            EXPECT_EQ(log.lines(), Lines{error("device too small")});
        }
        bed::must("rm -f " + file);
    }
}

TEST(Fingerprint, Md5OfPrefixOnLoopDevices) {
    // Block devices end on a sector boundary: exactly 32 MIB, and one larger device.
    bed::LoopFile exact(bed::image_path("exact"), 32 * MIB);
    bed::LoopFile larger(bed::image_path("larger"), 34 * MIB);
    for (const bed::LoopFile* loop : {&exact, &larger}) {
        bed::must("head -c $(blockdev --getsize64 " + loop->loop + ") /dev/urandom > " + loop->loop);
    }
    bed::LogCapture log;
    for (const bed::LoopFile* loop : {&exact, &larger}) {
        const std::string expected = trim(bed::must("head -c " + std::to_string(32 * MIB) + " " + loop->loop +
                                                    " | md5sum | cut -d' ' -f1"));
        EXPECT_EQ(md5_of_device_prefix(loop->loop, 32 * MIB), expected) << loop->loop;
    }
    EXPECT_EQ(log.lines(), Lines{});
    EXPECT_EQ(md5_of_device_prefix(exact.loop, 32 * MIB + 1), "");
    EXPECT_EQ(log.lines(), Lines{error("device too small")});
}

TEST(Fingerprint, Md5OfPrefixFailures) {
    bed::LogCapture log;
    EXPECT_EQ(md5_of_device_prefix("/dev/brix-no-such-device", 0), "");
    EXPECT_EQ(log.lines(), Lines{error("failed to open ifs")});
    log.clear();
    // A directory opens, but reading it fails: an error, not an end of file.
    EXPECT_EQ(md5_of_device_prefix("/tmp", 1), "");
    EXPECT_EQ(log.lines(), Lines{error("file error")});
}
