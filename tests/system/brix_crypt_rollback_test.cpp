// A boot cut off while cryptsetup initialised the encryption leaves a LUKS2 header in front of a
// plain file system whose first 16 MiB now sit at the device's end, and the fingerprint on the
// boot partition. The next boot must put the file system back exactly when the fingerprint
// proves the layout, and touch nothing otherwise.

#include <gtest/gtest.h>

#include "bed/crash.h"
#include "bed/device_mapper.h"
#include "bed/driver_bed.h"

namespace {

using bed::DriverDisk;

constexpr std::uint64_t MIB = 1024 * 1024;

enum class Damage {
    magics,     // both header magics zeroed: blkid sees no type at all
    checksums,  // both header checksums broken: still "crypto_LUKS", but cryptsetup cannot repair it
};

// The two ways an interrupted start's header fails cryptsetup's repair.
void damage_header(const std::string& device, Damage damage) {
    // The secondary LUKS2 header follows the primary one at 16 KiB; the magic is at the start of
    // each, the 64-byte checksum at byte 448.
    for (const std::uint64_t header : {0, 16384}) {
        if (damage == Damage::magics) {
            bed::must("head -c 6 /dev/zero | dd of=" + device + " bs=1 seek=" + std::to_string(header) +
                      " conv=notrunc,fsync status=none");
        } else {
            bed::must("head -c 64 /dev/zero | tr '\\0' '\\377' | dd of=" + device + " bs=1 seek=" +
                      std::to_string(header + 448) + " conv=notrunc,fsync status=none");
        }
    }
}

std::string type_after(Damage damage) {
    return damage == Damage::magics ? "" : "crypto_LUKS";
}

std::uint64_t file_system_bytes(const std::string& device, const std::string& fs) {
    if (fs == "btrfs") {
        return std::stoull(bed::must("btrfs inspect-internal dump-super " + device +
                                     " | awk '$1 == \"dev_item.total_bytes\" {print $2}'"));
    }
    return std::stoull(bed::must("dumpe2fs -h " + device + " 2>/dev/null | awk -F: "
                                 "'/^Block count/ {c=$2} /^Block size/ {s=$2} END {print c*s}'"));
}

// Runs the driver until cryptsetup has written the header, then cuts it off; checks that the
// state is the one a power loss leaves.
void interrupt(const DriverDisk& d) {
    const bed::DriverRun cut = d.interrupt_start();
    ASSERT_EQ(cut.status, bed::KILLED) << cut.log;
    ASSERT_EQ(d.target_type(), "crypto_LUKS");
    ASSERT_EQ(d.read_boot_file(DriverDisk::fingerprint_file()).size(), 33u);
}

// Fills the target with files of 10 MiB, then cuts a start off on it; *checksums: the files'.
void interrupt_with_files(const DriverDisk& d, int files, std::string* checksums) {
    bed::fill_files(d.target(), files, 10);
    *checksums = bed::file_checksums(d.target());
    d.write_request();
    ASSERT_NO_FATAL_FAILURE(interrupt(d));
}

// What a boot that rolled the cut-off start back leaves: the file system as the cut-off run had
// shrunk it, with its files, and no fingerprint.
void expect_rolled_back(const DriverDisk& d, const bed::DriverRun& run, const std::string& fs, std::uint64_t mib,
                        const std::string& files) {
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(d.status(), "-6|failed to initialize");
    EXPECT_TRUE(bed::logged(run.log, "info", "need to recover")) << run.log;
    EXPECT_EQ(d.target_type(), fs);
    EXPECT_TRUE(bed::file_system_clean(d.target(), fs));
    EXPECT_EQ(bed::file_checksums(d.target()), files);
    EXPECT_EQ(file_system_bytes(d.target(), fs), mib * MIB - 32 * MIB);
    EXPECT_FALSE(d.backup_dir_exists());
    EXPECT_FALSE(d.boot_mounted());
}

// The boot after a roll-back that failed in a way that may pass: it rolls back.
void expect_next_boot_rolls_back(const DriverDisk& d, const std::string& files) {
    const bed::DriverRun run = d.run();

    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(bed::logged(run.log, "info", "finish recovery. waiting partition to be valid...")) << run.log;
    EXPECT_EQ(d.target_type(), "ext4");
    EXPECT_EQ(bed::file_checksums(d.target()), files);
    EXPECT_FALSE(d.backup_dir_exists());
}

struct RollbackCase {
    const char* name;
    const char* fs;
    std::uint64_t mib;
    Damage damage;
};

// Test names and failure messages show the case by its name.
void PrintTo(const RollbackCase& c, std::ostream* os) {
    *os << c.name;
}

class InterruptedStart : public testing::TestWithParam<RollbackCase> {};

TEST_P(InterruptedStart, NextRunPutsTheFileSystemBack) {
    const RollbackCase& c = GetParam();
    DriverDisk d({c.mib, c.fs, "", DriverDisk::TARGET_PARTUUID, ""});
    std::string files;
    ASSERT_NO_FATAL_FAILURE(interrupt_with_files(d, 4, &files));
    damage_header(d.target(), c.damage);
    ASSERT_EQ(d.target_type(), type_after(c.damage));

    const bed::DriverRun run = d.run();

    expect_rolled_back(d, run, c.fs, c.mib, files);
    EXPECT_TRUE(bed::logged(run.log, "info", "finish recovery. waiting partition to be valid...")) << run.log;
    EXPECT_EQ(DriverDisk::udevadm_calls(), (std::vector<std::string>{"control\n--reload", "trigger"}));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, InterruptedStart,
    testing::Values(RollbackCase{"ext4_magics_zeroed", "ext4", 200, Damage::magics},
                    RollbackCase{"ext4_checksums_broken", "ext4", 200, Damage::checksums},
                    // e2fsck checks ext2 and ext3 as it checks ext4.
                    RollbackCase{"ext3_magics_zeroed", "ext3", 200, Damage::magics},
                    RollbackCase{"ext2_checksums_broken", "ext2", 200, Damage::checksums},
                    RollbackCase{"btrfs_magics_zeroed", "btrfs", 300, Damage::magics},
                    RollbackCase{"btrfs_checksums_broken", "btrfs", 300, Damage::checksums}),
    [](const testing::TestParamInfo<RollbackCase>& info) { return std::string(info.param.name); });

struct LeftAloneCase {
    const char* name;
    bool fingerprint_kept;  // false: removed; true: replaced by a wrong one
    Damage damage;
};

void PrintTo(const LeftAloneCase& c, std::ostream* os) {
    *os << c.name;
}

class UnprovenStart : public testing::TestWithParam<LeftAloneCase> {};

// Without a fingerprint that the device reproduces, nothing proves where the file system's head
// is: the device stays exactly as it is.
TEST_P(UnprovenStart, DeviceLeftUntouched) {
    const LeftAloneCase& c = GetParam();
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    bed::fill_files(d.target(), 2, 10);
    d.write_request();
    ASSERT_NO_FATAL_FAILURE(interrupt(d));
    const std::string real_fingerprint = d.read_boot_file(DriverDisk::fingerprint_file()).substr(0, 32);
    const std::string wrong_fingerprint = "0123456789abcdef0123456789abcdef";
    if (c.fingerprint_kept) {
        d.write_boot_file(DriverDisk::fingerprint_file(), wrong_fingerprint + "\n");
    } else {
        d.remove_boot_file(DriverDisk::fingerprint_file());
    }
    damage_header(d.target(), c.damage);
    const std::string before = d.target_md5();

    const bed::DriverRun run = d.run();

    if (c.fingerprint_kept) {
        // What the device reproduces is the fingerprint that the interrupted run saved.
        EXPECT_TRUE(bed::logged(run.log, "error", "no matched md5 " + wrong_fingerprint + " vs " + real_fingerprint))
            << run.log;
        // A fingerprint that proves nothing is kept, and said so: which file holds it, and what a
        // person checks before removing it.
        EXPECT_TRUE(bed::logged(run.log, "error",
                                "device " + d.target() +
                                    " matches its saved md5 neither in place nor moved: left as it is; remove "
                                    "/boot/" + DriverDisk::fingerprint_file() +
                                    " only once the file system on the device mounts and holds its data"))
            << run.log;
        EXPECT_EQ(run.status, 255) << run.log;
        EXPECT_EQ(d.status(), "-6|failed to initialize");
        EXPECT_EQ(d.read_boot_file(DriverDisk::fingerprint_file()), wrong_fingerprint + "\n");
    } else {
        EXPECT_TRUE(bed::logged(run.log, "error", "no saved md5")) << run.log;
        if (c.damage == Damage::magics) {
            EXPECT_EQ(run.status, 0) << run.log;
            EXPECT_EQ(d.status(), "-3|invalid device type");
        } else {
            EXPECT_EQ(run.status, 255) << run.log;
            EXPECT_EQ(d.status(), "0|none");
            EXPECT_TRUE(bed::logged(run.log, "error", "device " + d.target() + " is of LUKS")) << run.log;
        }
    }
    EXPECT_FALSE(bed::logged(run.log, "info", "need to recover")) << run.log;
    EXPECT_EQ(d.target_md5(), before);
    EXPECT_TRUE(DriverDisk::udevadm_calls().empty());
    EXPECT_FALSE(d.boot_mounted());
}

INSTANTIATE_TEST_SUITE_P(
    Fingerprints, UnprovenStart,
    testing::Values(LeftAloneCase{"missing_magics_zeroed", false, Damage::magics},
                    LeftAloneCase{"missing_checksums_broken", false, Damage::checksums},
                    LeftAloneCase{"wrong_magics_zeroed", true, Damage::magics},
                    LeftAloneCase{"wrong_checksums_broken", true, Damage::checksums}),
    [](const testing::TestParamInfo<LeftAloneCase>& info) { return std::string(info.param.name); });

struct CutCase {
    const char* name;
    const char* fs;
    std::uint64_t mib;
    std::uint64_t bytes;  // of the head already back in front
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

class HeadPartlyBack : public testing::TestWithParam<CutCase> {};

// The device looks like its file system again, but only the view holds it whole: checking,
// shrinking or encrypting what the device shows would destroy it. The fingerprint is looked
// at first, and the copy is made again.
TEST_P(HeadPartlyBack, IsRolledBackNotEncrypted) {
    const CutCase& c = GetParam();
    DriverDisk d({c.mib, c.fs, "", DriverDisk::TARGET_PARTUUID, ""});
    std::string files;
    ASSERT_NO_FATAL_FAILURE(interrupt_with_files(d, 4, &files));
    bed::must("rm /tmp/cryptsetup.args");
    // The first bytes of the moved head back in front, as a roll-back cut off after that many
    // bytes leaves them; the file system's superblock is then back in place, so the device shows
    // its file system again. A header write torn so that only the keyslot area landed leaves the
    // same picture: the first 32 KiB as they were, the keyslots behind them.
    bed::restore_moved_head(d.target(), 0, c.bytes);
    ASSERT_EQ(d.target_type(), c.fs);

    const bed::DriverRun run = d.run();

    expect_rolled_back(d, run, c.fs, c.mib, files);
    EXPECT_FALSE(bed::exists("/tmp/cryptsetup.args")) << "no second start";
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, HeadPartlyBack,
    testing::Values(CutCase{"ext4_torn_header_keyslots_only", "ext4", 200, 32 * 1024},
                    CutCase{"ext4_copy_back_cut_after_1_MiB", "ext4", 200, MIB},
                    CutCase{"ext4_copy_back_cut_4_KiB_short", "ext4", 200, 16 * MIB - 4096},
                    CutCase{"btrfs_copy_back_cut_after_1_MiB", "btrfs", 300, MIB}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// A failure that may pass keeps the fingerprint, so that the next boot can still roll back. A
// start of the device's own that could not be examined is said, with the file that stays: never
// the "empty type" (or "0|none") of a device that has nothing to roll back.
TEST(RollBackThatFailsOnce, ViewThatCannotBeMadeIsTriedAgain) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    std::string files;
    ASSERT_NO_FATAL_FAILURE(interrupt_with_files(d, 2, &files));
    damage_header(d.target(), Damage::magics);
    const std::string before = d.target_md5();
    bed::bind_standin("/sbin/dmsetup", "#!/bin/sh\nexit 1\n");

    const bed::DriverRun failed = d.run();

    EXPECT_TRUE(bed::logged(failed.log, "error", "failed to create device mapper")) << failed.log;
    EXPECT_TRUE(bed::logged(failed.log, "error",
                            "device " + d.target() + " has a saved md5 that could not be checked: left as it is, and "
                            "/boot/" + DriverDisk::fingerprint_file() +
                                " stays for the next boot; the lines above say which step failed"))
        << failed.log;
    EXPECT_EQ(failed.status, 255) << failed.log;
    EXPECT_EQ(d.status(), "-6|failed to initialize");
    EXPECT_FALSE(bed::logged(failed.log, "info", "empty type")) << failed.log;
    EXPECT_EQ(d.target_md5(), before);
    EXPECT_EQ(d.read_boot_file(DriverDisk::fingerprint_file()).size(), 33u);

    bed::bind_dmsetup();
    expect_next_boot_rolls_back(d, files);
}

TEST(RollBackThatFailsOnce, CopyBackThatCannotBeWrittenIsTriedAgain) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    std::string files;
    ASSERT_NO_FATAL_FAILURE(interrupt_with_files(d, 2, &files));
    damage_header(d.target(), Damage::checksums);
    const std::string before = d.target_md5();
    bed::must("blockdev --setro " + d.target());

    const bed::DriverRun failed = d.run();
    bed::must("blockdev --setrw " + d.target());

    EXPECT_TRUE(bed::logged(failed.log, "info", "need to recover")) << failed.log;
    EXPECT_EQ(failed.status, 255) << failed.log;
    EXPECT_EQ(d.status(), "-6|failed to initialize");
    EXPECT_TRUE(DriverDisk::udevadm_calls().empty());
    EXPECT_EQ(d.target_md5(), before);
    EXPECT_EQ(d.read_boot_file(DriverDisk::fingerprint_file()).size(), 33u);

    expect_next_boot_rolls_back(d, files);
}

// A head that a person put back by hand and the system then used is the live file system: the
// moved copy is never put over it. When it fails its check, nothing proves which to keep: the
// device is left, and the line says which file holds the fingerprint and what to check first.
TEST(LiveFileSystem, FailingItsCheckIsLeftWithTheFingerprintNamed) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    std::string files;
    ASSERT_NO_FATAL_FAILURE(interrupt_with_files(d, 2, &files));
    bed::must("rm /tmp/cryptsetup.args");
    bed::restore_moved_head(d.target(), 0, 16 * MIB);
    bed::use_file_system(d.target(), false);
    bed::must("debugfs -w -R 'clri <2>' " + d.target() + " >/dev/null 2>&1 && tune2fs -E force_fsck " + d.target() +
              " >/dev/null 2>&1");
    const std::string before = d.target_md5();

    const bed::DriverRun run = d.run();

    EXPECT_EQ(run.status, 255) << run.log;
    EXPECT_EQ(d.status(), "-6|failed to initialize");
    EXPECT_TRUE(bed::logged(run.log, "error",
                            "device " + d.target() +
                                " holds a file system written after its md5 was saved, but it fails its read-only "
                                "check or carries a LUKS signature: left as it is; remove /boot/" +
                                DriverDisk::fingerprint_file() +
                                " only once the file system on the device mounts and holds its data"))
        << run.log;
    EXPECT_FALSE(bed::logged(run.log, "info", "need to recover")) << run.log;
    EXPECT_EQ(d.target_md5(), before);
    EXPECT_EQ(d.read_boot_file(DriverDisk::fingerprint_file()).size(), 33u);
    EXPECT_FALSE(bed::exists("/tmp/cryptsetup.args"));
}

// A read error in the moved head: the copy-back reads the whole 16 MiB before it writes a byte, so
// the device keeps its header (no half-restored head that blkid would take for a file system),
// its fingerprint stays, and the next boot, whose reads succeed, rolls back.
TEST(RollBackThatFailsOnce, ReadErrorInTheMovedHeadLeavesTheDeviceAsItWas) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    std::string files;
    ASSERT_NO_FATAL_FAILURE(interrupt_with_files(d, 2, &files));
    damage_header(d.target(), Damage::checksums);
    const std::string before = d.target_md5();
    // 1 MiB that cannot be read, 4 MiB into the moved head (away from the device's last sectors,
    // which blkid probes).
    const std::uint64_t moved_head = 200 * MIB - 16 * MIB;
    const std::string env = std::string("LD_PRELOAD=") + DEVICE_FAULTS_PRELOAD + " FAULT_DEVICE=" +
                            d.disk.devnum(2) + " FAULT_UNREADABLE=" + std::to_string(moved_head + 4 * MIB) + "-" +
                            std::to_string(moved_head + 5 * MIB) +
                            " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"";

    const bed::DriverRun failed = d.run({}, env);

    EXPECT_TRUE(bed::logged(failed.log, "info", "need to recover")) << failed.log;
    EXPECT_TRUE(bed::logged(failed.log, "error", "failed to read 16M fs header")) << failed.log;
    EXPECT_EQ(failed.status, 255) << failed.log;
    EXPECT_EQ(d.status(), "-6|failed to initialize");
    EXPECT_EQ(d.target_md5(), before) << "not a byte of the head was written";
    EXPECT_EQ(d.target_type(), "crypto_LUKS");
    EXPECT_EQ(d.read_boot_file(DriverDisk::fingerprint_file()).size(), 33u);
    EXPECT_TRUE(DriverDisk::udevadm_calls().empty());

    expect_next_boot_rolls_back(d, files);
}

// The stale road goes on to shrink and encrypt the device: not while the view still maps it. A
// view that cannot be removed stops the run, and the line names the mapping and what to do.
TEST(LiveFileSystem, ViewThatCannotBeRemovedStopsTheRun) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    std::string files;
    ASSERT_NO_FATAL_FAILURE(interrupt_with_files(d, 2, &files));
    bed::must("rm /tmp/cryptsetup.args");
    bed::restore_moved_head(d.target(), 0, 16 * MIB);
    bed::use_file_system(d.target(), false);
    const std::string before = d.target_md5();
    const std::string standin = bed::bind_dmsetup();
    bed::bind_standin("/sbin/dmsetup", "#!/bin/sh\n[ \"$1\" = remove ] && exit 1\nexec " + standin + " \"$@\"\n");
    const std::string view = std::string("dm-") + DriverDisk::TARGET_PARTUUID;

    const bed::DriverRun run = d.run();
    bed::must(standin + " remove " + view);

    EXPECT_EQ(run.status, 255) << run.log;
    EXPECT_EQ(d.status(), "-6|failed to initialize");
    EXPECT_TRUE(bed::logged(run.log, "error",
                            "the view /dev/mapper/" + view + " of device " + d.target() +
                                " could not be removed: nothing is started while it maps the device; check what "
                                "holds it, remove it with \"dmsetup remove " + view + "\" or reboot"))
        << run.log;
    EXPECT_FALSE(bed::logged(run.log, "info", "/sbin/e2fsck -fy " + d.target())) << run.log;
    EXPECT_FALSE(bed::exists("/tmp/cryptsetup.args"));
    EXPECT_EQ(d.target_md5(), before);
    EXPECT_EQ(d.read_boot_file(DriverDisk::fingerprint_file()).size(), 33u);
}

// What someone (or a damaged boot partition) may leave at the names of the device's own files. The
// driver opens them without following a link, without blocking and only as regular files, reads
// no more than a fingerprint's line, and saves nothing through a link: each case ends the boot
// with the device as it is, -6, and one line that names the file and says what is wrong with it
// and what a person checks. A guard ends a driver that hangs (a FIFO read without a writer), and
// outside the sanitizer build a memory limit one that reads without end (a link to /dev/zero),
// so that such a fault fails the case instead of the machine.
TEST(PlantedOwnFiles, LeaveTheDeviceAsItIsAndSayWhichFile) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    std::string files;
    ASSERT_NO_FATAL_FAILURE(interrupt_with_files(d, 2, &files));
    damage_header(d.target(), Damage::checksums);
    const std::string before = d.target_md5();
    const std::string fingerprint = d.read_boot_file(DriverDisk::fingerprint_file());
    const std::string backup_dir = "brix-crypt/encrypt-backup";
    const std::string md5_file = DriverDisk::fingerprint_file();
    const std::string mark_file = backup_dir + "/" + DriverDisk::TARGET_PARTUUID + ".copy-back";
    const std::string ram_dir = bed::fresh_mount_dir("ram");
    bed::must("mount -t tmpfs tmpfs " + ram_dir);
    std::string guard = "timeout -s KILL 120";
#if !defined(__SANITIZE_ADDRESS__)
    guard += " prlimit --data=1073741824";
#endif

    struct Case {
        const char* name;
        std::string plant;  // run in the boot partition's root, over the saved fingerprint
        std::string file;   // the file the line names, below the boot partition's root
        std::string fault;
    };
    const std::string not_md5 = "cannot be read as one line of 32 hexadecimal digits";
    const Case cases[] = {
        {"empty fingerprint", ": > " + md5_file, md5_file, "is empty"},
        {"directory at the fingerprint's name", "rm " + md5_file + " && mkdir " + md5_file, md5_file,
         "is not a regular file"},
        {"FIFO at the fingerprint's name", "rm " + md5_file + " && mkfifo " + md5_file, md5_file,
         "is not a regular file"},
        {"link to /dev/zero at the fingerprint's name", "ln -sfn /dev/zero " + md5_file, md5_file,
         "is not a regular file"},
        {"fingerprint of one 12 MiB line", "head -c 12M /dev/zero | tr '\\0' a > " + md5_file, md5_file, not_md5},
        {"fingerprint of other text", "echo not-an-md5 > " + md5_file, md5_file,
         "does not hold one line of 32 hexadecimal digits"},
        {"copy-back mark without its fingerprint", "mv " + md5_file + " " + mark_file, mark_file,
         "is a copy-back mark without the md5 file /boot/" + md5_file + " beside it"},
        {"FIFO at the mark's name", "mkfifo " + mark_file, mark_file, "is not a regular file"},
        {"mark of another md5", "echo 0123456789abcdef0123456789abcdef > " + mark_file, mark_file,
         "holds another md5 than the md5 file /boot/" + md5_file + " beside it"},
        {"backup directory a link to a RAM file system", "mv " + backup_dir + " " + ram_dir + "/ && ln -s " +
         ram_dir + "/encrypt-backup " + backup_dir, md5_file,
         "lies in /boot/" + backup_dir + "/, which is not a directory of the boot partition itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.in_boot("rm -rf " + backup_dir + " && mkdir -p " + backup_dir + " && printf %s " + bed::quote(fingerprint) +
                  " > " + md5_file + " && " + c.plant);

        const bed::DriverRun run = d.run_through(guard);

        EXPECT_EQ(run.status, 255) << run.log;
        EXPECT_EQ(d.status(), "-6|failed to initialize");
        EXPECT_TRUE(bed::logged(run.log, "error",
                                "device " + d.target() + " has /boot/" + c.file + ", which " + c.fault +
                                    ": left as it is; remove it only once the file system on the device mounts and "
                                    "holds its data"))
            << run.log;
        EXPECT_FALSE(bed::logged(run.log, "info", "need to recover")) << run.log;
        EXPECT_LT(run.log.size(), 16384u) << "nothing read from a planted file reaches the log";
        EXPECT_EQ(d.target_md5(), before);
        // A driver that the guard ended leaves its mount and its view: the next boot starts afresh.
        bed::reboot(d);
        d.in_boot("rm -rf " + backup_dir);
        bed::must("rm -rf " + ram_dir + "/encrypt-backup");
    }
    bed::must("umount " + ram_dir);

    // The device was left as it was: with its own fingerprint back, the next boot rolls it back.
    d.in_boot("mkdir -p " + backup_dir + " && printf %s " + bed::quote(fingerprint) + " > " + md5_file);
    expect_next_boot_rolls_back(d, files);
}

}  // namespace
