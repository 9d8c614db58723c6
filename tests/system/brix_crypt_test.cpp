// The encryption driver as the boot runs it: the real brix-crypt on loop-device partitions, with
// the real file-system tools and the real cryptsetup (fast key derivation only). Each road ends
// with the status file, the exit status, the log and the device's content that a boot would see.

#include <gtest/gtest.h>

#include <regex>

#include "bed/crash.h"
#include "bed/driver_bed.h"
#include "durable_file.h"

namespace {

using bed::DriverDisk;

constexpr const char* REQUEST_FILE = "/etc/brix-crypt/encrypt.json";
constexpr std::uint64_t MIB = 1024 * 1024;

// A command prefix that records the calls of the driver and of its children in file, after
// strace's options. LeakSanitizer cannot work under a tracer: in the sanitizer build it stays off.
std::string traced(const std::string& options, const std::string& file) {
    return "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq " + options + " -o " + file;
}

std::string command_line(const std::string& cipher, const std::string& key_size, const std::string& device) {
    return "cryptsetup reencrypt --encrypt --reduce-device-size 32M --cipher " + cipher + " --key-size " +
           key_size + " --init-only --batch-mode " + device;
}

std::vector<std::string> command_args(const std::string& cipher, const std::string& key_size,
                                      const std::string& device) {
    return {"reencrypt", "--encrypt", "--reduce-device-size", "32M", "--cipher", cipher, "--key-size",
            key_size, "--init-only", "--batch-mode", device};
}

// Every run ends with the boot partition unmounted, whatever road it took.
void expect_boot_released(const DriverDisk& d) {
    EXPECT_FALSE(d.boot_mounted());
    EXPECT_EQ(bed::sh("findmnt -rn -o FSTYPE,FSROOT /boot | sort -u").out, "tmpfs /\n");
}

// ---- the encryption road ----

struct EncryptCase {
    const char* name;
    bed::PartSpec target;
    int files;          // of 10 MiB each
    bool by_partuuid;   // the request names the device as PARTUUID=...
};

// Test names and failure messages show the case by its name.
void PrintTo(const EncryptCase& c, std::ostream* os) {
    *os << c.name;
}

class EncryptRoad : public testing::TestWithParam<EncryptCase> {};

TEST_P(EncryptRoad, PutsAnEmptyPassphraseLuks2HeaderInFront) {
    const EncryptCase& c = GetParam();
    DriverDisk d(c.target);
    bed::fill_files(d.target(), c.files, 10);
    std::string spec;
    if (c.by_partuuid) {
        d.disk.link_by_partuuid(2);
        spec = std::string("PARTUUID=") + DriverDisk::TARGET_PARTUUID;
    }
    d.write_request("aes-xts-plain64", "512", spec);

    const bed::DriverRun run = d.run();

    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(d.status(), "0|none");
    EXPECT_EQ(d.target_type(), "crypto_LUKS");
    EXPECT_TRUE(bed::logged(run.log, "info", "get device " + d.target() + " type " + c.target.fs)) << run.log;
    // The file system gives up exactly the 32 MiB that cryptsetup takes.
    EXPECT_TRUE(bed::logged(run.log, "info",
                            "size of " + d.target() + " is " +
                                std::to_string((c.target.size_mib - 32) * MIB / 1024) + "K"))
        << run.log;
    EXPECT_TRUE(bed::logged(run.log, "info", command_line("aes-xts-plain64", "512", d.target()))) << run.log;
    EXPECT_EQ(DriverDisk::cryptsetup_args(), command_args("aes-xts-plain64", "512", d.target()));
    EXPECT_EQ(DriverDisk::cryptsetup_stdin(), "\n");
    // The one newline is the keyslot's empty passphrase: it opens the volume, another does not.
    EXPECT_EQ(bed::sh("printf '\\n' | /sbin/cryptsetup open --test-passphrase " + d.target()).status, 0);
    EXPECT_NE(bed::sh("printf 'x\\n' | /sbin/cryptsetup open --test-passphrase " + d.target() + " 2>/dev/null").status,
              0);
    const std::string dump = bed::must("/sbin/cryptsetup luksDump " + d.target());
    EXPECT_NE(dump.find("cipher: aes-xts-plain64"), std::string::npos) << dump;
    EXPECT_NE(dump.find("512 bits"), std::string::npos) << dump;
    EXPECT_NE(dump.find("online-reencrypt"), std::string::npos) << dump;
    EXPECT_EQ(DriverDisk::plymouth_calls(),
              std::vector<std::string>{"display-message\n--text\nInitializing encrypting"});
    EXPECT_FALSE(d.backup_dir_exists());
    EXPECT_TRUE(bed::exists(REQUEST_FILE));
    EXPECT_GE(run.seconds, 3.0) << "the first wait";
    expect_boot_released(d);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, EncryptRoad,
    testing::Values(EncryptCase{"ext4", {200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""}, 6, false},
                    // btrfs cannot shrink below 256 MiB.
                    EncryptCase{"btrfs", {300, "btrfs", "", DriverDisk::TARGET_PARTUUID, ""}, 6, false},
                    // 64 MiB leave 32768 KiB; the device comes through its udev link.
                    EncryptCase{"ext2_64_MiB_by_partuuid",
                                {64, "ext2", "", DriverDisk::TARGET_PARTUUID, ""}, 1, true}),
    [](const testing::TestParamInfo<EncryptCase>& info) { return std::string(info.param.name); });

// The fingerprint is what the boot after a power loss during cryptsetup's step compares with:
// it must be on the disk, with the directory entries that name it, before cryptsetup starts; and
// it takes its name only once its content is on the disk, so that no power cut leaves an empty
// fingerprint behind.
TEST(EncryptRoadDurability, FingerprintIsSyncedBeforeCryptsetupStarts) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    d.write_request();
    const bed::DriverRun run = d.run_through(traced("-y -e trace=fsync,rename,execve", "/tmp/driver.trace"));
    ASSERT_EQ(run.status, 0) << run.log;

    const std::string trace = bed::read_file("/tmp/driver.trace");
    const std::string backup_dir = "/boot/brix-crypt/encrypt-backup";
    const std::string fingerprint = backup_dir + "/" + DriverDisk::TARGET_PARTUUID + ".md5";
    const auto cryptsetup = trace.find("\"reencrypt\", \"--encrypt\"");
    ASSERT_NE(cryptsetup, std::string::npos) << trace;
    const auto escaped = [](const std::string& path) { return std::regex_replace(path, std::regex("\\."), "\\."); };
    // Where a call that succeeded stands in the trace (strace pads short calls with blanks before
    // the result).
    const auto position = [&trace](const std::string& call) -> std::size_t {
        std::smatch m;
        if (!std::regex_search(trace, m, std::regex(call + " += 0"))) {
            return std::string::npos;
        }
        return static_cast<std::size_t>(m.position(0));
    };
    const std::string fresh = replacement_path(fingerprint);
    const std::size_t content = position("fsync\\(\\d+<" + escaped(fresh) + ">\\)");
    const std::size_t named = position("rename\\(\"" + escaped(fresh) + "\", \"" + escaped(fingerprint) + "\"\\)");
    ASSERT_NE(content, std::string::npos) << trace;
    ASSERT_NE(named, std::string::npos) << trace;
    EXPECT_LT(content, named) << trace;
    // The directory that now names it, and every directory up to the boot partition's root, which
    // holds the new "brix-crypt".
    for (const std::string& synced : {backup_dir, std::string("/boot/brix-crypt"), std::string("/boot")}) {
        SCOPED_TRACE(synced);
        const std::size_t at = position("fsync\\(\\d+<" + escaped(synced) + ">\\)");
        ASSERT_NE(at, std::string::npos) << trace;
        EXPECT_LT(named, at) << trace;
        EXPECT_LT(at, cryptsetup) << trace;
    }
}

// The status file is what a person and other tools read after the boot. Written at the run's start
// and followed by the fingerprint's syncs, which make its directory entry durable, it must be on
// the disk before its name is: a power cut then leaves the old status or the new one, never an
// empty file. The cut strikes when cryptsetup starts: the disk's image is copied at that moment,
// while the killed driver's mount of the boot partition still holds what waits in its page cache.
TEST(EncryptRoadDurability, StatusFileIsWholeAfterAPowerCut) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    d.write_request();
    DriverDisk::cryptsetup_action("kill -KILL $PPID");
    const bed::DriverRun run = d.run();
    ASSERT_EQ(run.status, bed::KILLED) << run.log;
    const bed::Disk at_the_cut(bed::Disk::CopyOf{d.disk});
    bed::sh("umount " + d.disk.part(1));

    const std::string dir = bed::fresh_mount_dir("cut");
    bed::must("mount " + at_the_cut.part(1) + " " + dir);
    const std::string status = bed::read_file(dir + "/brix-crypt/log/result");
    const std::string fingerprint = bed::read_file(dir + "/" + DriverDisk::fingerprint_file());
    bed::must("umount " + dir);
    EXPECT_EQ(status, "0|none");
    // The syncs that made the status file's entry durable did reach the copy.
    EXPECT_EQ(fingerprint.size(), 33u);
}

// At boot, udev may make the request's link, and a device its file system may show, only while
// the driver runs: the driver resolves the link again after its first wait and looks at an empty
// type a second time after the second wait.
TEST(EncryptRoadLate, LinkAndFileSystemThatAppearWhileTheDriverWaits) {
    DriverDisk d({200, "", "", DriverDisk::TARGET_PARTUUID, ""});
    d.write_request("aes-xts-plain64", "512", std::string("PARTUUID=") + DriverDisk::TARGET_PARTUUID);
    const std::string link = std::string("/dev/disk/by-partuuid/") + DriverDisk::TARGET_PARTUUID;

    // The link appears once the reader has warned that it could not resolve it; the file system
    // once the driver has begun its first look for the type.
    const std::string make_link =
        "mkdir -p /dev/disk/by-partuuid && ln -s ../../" + d.disk.name(2) + " " + link;
    const bed::DriverRun run = d.run_beside(DriverDisk::after_log_line("[warning]") + " && " + make_link + " && " +
                                            DriverDisk::after_log_line("check file system") + " && mkfs.ext4 -q " +
                                            d.target());

    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(d.status(), "0|none");
    EXPECT_TRUE(bed::logged(run.log, "info", "get device " + d.target() + " type ext4")) << run.log;
    EXPECT_TRUE(bed::logged(run.log, "info", command_line("aes-xts-plain64", "512", d.target()))) << run.log;
    EXPECT_GE(run.seconds, 8.0) << "the type was looked up twice";
    EXPECT_EQ(d.target_type(), "crypto_LUKS");
    expect_boot_released(d);
}

// ---- roads that end before the device is looked at ----

TEST(DriverStart, UnmountableBootPartitionEndsWithoutAStatus) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""}, {24, "", "", "", ""});
    d.write_request();
    const std::string before = d.target_md5();
    // /boot as the initramfs has it: a plain directory, here one bound over the sandbox's /boot
    // so that what lands in it stays visible after the guard's unmount.
    bed::must("mkdir -p /tmp/boot-dir && mount --bind /tmp/boot-dir /boot");

    const bed::DriverRun run = d.run();

    EXPECT_EQ(run.status, 255) << run.log;
    // The status file lies on the boot partition: with none mounted, nothing is written.
    EXPECT_EQ(bed::must("ls -A /tmp/boot-dir"), "");
    EXPECT_FALSE(bed::logged(run.log, "info", "check file system")) << run.log;
    EXPECT_EQ(d.target_md5(), before);
    // The guard unmounts only what it mounted: the bind that was on /boot before stays.
    EXPECT_EQ(bed::sh("findmnt -rn -o FSTYPE,FSROOT /boot | sort -u").out, "tmpfs /\ntmpfs /boot-dir\n");
    bed::must("umount /boot");
    expect_boot_released(d);
}

TEST(DriverStart, NoUsableRequestEndsAtOnce) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    bed::write_file("/etc/default/locale", "LANG=C.UTF-8\n");
    // A TPM is present: its dictionary-attack lockout is cleared first of all.
    bed::write_file("/dev/tpm0", "");
    bed::bind_standin("/bin/tpm2_dictionarylockout", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> /tmp/lockout.calls\n");
    const std::string before = d.target_md5();

    struct Case {
        const char* request;  // nullptr: no request file
        const char* status;
    };
    for (const Case& c : {Case{nullptr, "0|none"}, Case{"", "0|none"},
                          Case{"{\"device\": ", "-1|invalid encrypting config"},
                          Case{"{\"device\": \"/dev/mapper/x\", \"volume\": \"v\", \"cipher\": \"aes-xts-plain64\", "
                               "\"key-size\": \"512\"}",
                               "-1|invalid encrypting config"}}) {
        SCOPED_TRACE(c.request == nullptr ? "no request file" : c.request);
        bed::sh("rm -rf /etc/brix-crypt /tmp/lockout.calls");
        if (c.request != nullptr) {
            bed::must("mkdir -p /etc/brix-crypt");
            bed::write_file(REQUEST_FILE, c.request);
        }

        // Every sleep the driver makes is recorded.
        const bed::DriverRun run =
            d.run_through(traced("-e signal=none -e trace=nanosleep,clock_nanosleep", "/tmp/sleeps.trace"));

        EXPECT_EQ(run.status, 255) << run.log;
        EXPECT_EQ(d.status(), c.status);
        EXPECT_EQ(bed::read_file("/tmp/lockout.calls"), "-c\n");
        // The locale is read before the logger exists, so its line has the built-in layout.
        EXPECT_TRUE(bed::logged(run.log, "info", "locale LANG=C.UTF-8", false)) << run.log;
        EXPECT_TRUE(bed::logged(run.log, "info", "mount boot device")) << run.log;
        // No wait and no look at the device.
        EXPECT_FALSE(bed::logged(run.log, "info", "check file system")) << run.log;
        EXPECT_EQ(bed::read_file("/tmp/sleeps.trace"), "");
        expect_boot_released(d);
    }
    EXPECT_EQ(d.target_md5(), before);
}

// A request that stands there but cannot be read (a directory at its path, a read that fails)
// ends the run as a missing one does, before the device is looked at, but with a line that names
// it and says what a person checks.
TEST(DriverStart, RequestThatCannotBeReadEndsWithALine) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    const std::string before = d.target_md5();
    const std::string request = REQUEST_FILE;
    struct Case {
        const char* name;
        std::string setup;   // after a valid request was written
        std::string prefix;  // put before the driver
        const char* why;
    };
    const Case cases[] = {
        {"a directory", "rm " + request + " && mkdir " + request, "", "Is a directory"},
        {"a read error", "true", traced("-e trace=read -P " + request + " -e inject=read:error=EIO:when=1", "/dev/null"),
         "Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bed::sh("rm -rf /etc/brix-crypt");
        d.write_request();
        bed::must(c.setup);

        const bed::DriverRun run = d.run_through(c.prefix);

        EXPECT_EQ(run.status, 255) << run.log;
        EXPECT_EQ(d.status(), "0|none");
        EXPECT_TRUE(bed::logged(run.log, "error",
                                std::string("cannot read the request ") + REQUEST_FILE + ": " + c.why +
                                    "; nothing is encrypted on this boot: check that it is a regular file that can "
                                    "be read"))
            << run.log;
        EXPECT_FALSE(bed::logged(run.log, "info", "check file system")) << run.log;
        expect_boot_released(d);
    }
    EXPECT_EQ(d.target_md5(), before);
}

// An exception that reaches main (here one planted in the library call that makes the status
// directory) is logged with its text before the driver ends; the guards end on the way.
TEST(DriverStart, ExceptionIsLoggedBeforeTheEnd) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    d.write_request();
    const std::string before = d.target_md5();

    // The sanitizer runtime wants to come first among the libraries; the preload comes before it.
    const bed::DriverRun run = d.run({}, std::string("LD_PRELOAD=") + THROW_PRELOAD +
                                             " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"");

    EXPECT_EQ(run.status, 255) << run.log;
    EXPECT_TRUE(bed::logged(run.log, "error", "brix-crypt ends on an exception: planted failure")) << run.log;
    EXPECT_FALSE(bed::logged(run.log, "info", "check file system")) << run.log;
    EXPECT_EQ(d.target_md5(), before);
    expect_boot_released(d);
}

// ---- roads that refuse the device ----

TEST(DriverRefuses, EmptyTypeAfterBothWaits) {
    DriverDisk d({64, "", "", DriverDisk::TARGET_PARTUUID, ""});
    d.write_request();
    const std::string before = d.target_md5();

    const bed::DriverRun run = d.run();

    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(d.status(), "-3|invalid device type");
    EXPECT_TRUE(bed::logged(run.log, "info", "get device " + d.target() + " type ")) << run.log;
    EXPECT_TRUE(bed::logged(run.log, "info", "check if the device need recovering")) << run.log;
    EXPECT_TRUE(bed::logged(run.log, "info", "empty type")) << run.log;
    EXPECT_GE(run.seconds, 8.0) << "3 s before the device is looked at, 5 s before the second look";
    EXPECT_EQ(d.target_md5(), before);
    EXPECT_TRUE(DriverDisk::udevadm_calls().empty());
    EXPECT_FALSE(d.backup_dir_exists());
    expect_boot_released(d);
}

TEST(DriverRefuses, LuksDeviceWithNothingToRollBack) {
    DriverDisk d({64, "", "", DriverDisk::TARGET_PARTUUID, ""});
    bed::must("printf pw | /sbin/cryptsetup luksFormat --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 "
              "--batch-mode --key-file - " + d.target());
    d.write_request();
    const std::string before = d.target_md5();

    const bed::DriverRun run = d.run();

    EXPECT_EQ(run.status, 255) << run.log;
    EXPECT_EQ(d.status(), "0|none");
    EXPECT_TRUE(bed::logged(run.log, "error", "device " + d.target() + " is of LUKS")) << run.log;
    EXPECT_EQ(d.target_md5(), before);
    EXPECT_TRUE(bed::exists(REQUEST_FILE));
    EXPECT_FALSE(d.backup_dir_exists());
    expect_boot_released(d);
}

TEST(DriverRefuses, UnsupportedTypeDropsTheRequest) {
    DriverDisk d({64, "swap", "", DriverDisk::TARGET_PARTUUID, ""});
    d.write_request();
    const std::string before = d.target_md5();

    bed::DriverRun run = d.run();

    EXPECT_EQ(run.status, 255) << run.log;
    EXPECT_EQ(d.status(), "-4|unsupported device type");
    EXPECT_TRUE(bed::logged(run.log, "error", "unsupported filesystem: swap")) << run.log;
    EXPECT_FALSE(bed::exists(REQUEST_FILE));
    EXPECT_EQ(d.target_md5(), before);
    expect_boot_released(d);

    // The next boot finds no request.
    run = d.run();
    EXPECT_EQ(run.status, 255) << run.log;
    EXPECT_EQ(d.status(), "0|none");
}

TEST(DriverRefuses, VolumeNameInUseBeforeAnythingIsShrunk) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    d.write_request();
    // The holder must be a name that /proc/partitions lists: the disk itself serves.
    bed::bind_holder(d.disk.devnum(2), d.disk.loop.substr(5), DriverDisk::VOLUME);
    const std::string before = d.target_md5();

    const bed::DriverRun run = d.run();

    EXPECT_EQ(run.status, 255) << run.log;
    // A failed start: never the "0|none" of a start that went well.
    EXPECT_EQ(d.status(), "-6|failed to initialize");
    EXPECT_TRUE(bed::logged(run.log, "info", "get mapped device: " + d.target())) << run.log;
    EXPECT_TRUE(bed::logged(run.log, "error", "device " + d.target() + " is mapped by " + d.target())) << run.log;
    EXPECT_EQ(d.target_md5(), before);
    EXPECT_TRUE(DriverDisk::plymouth_calls().empty());
    EXPECT_FALSE(d.backup_dir_exists());
    expect_boot_released(d);
}

// A device whose size cannot be read (here a regular file under /dev that holds an ext4: the
// block-device size query fails on it) fails the start before anything is shrunk.
TEST(DriverRefuses, DeviceSizeThatReadsAsZero) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    bed::must("head -c 100M " + d.target() + " > /dev/plainfile");
    d.write_request("aes-xts-plain64", "512", "/dev/plainfile");
    const std::string before = bed::must("md5sum < /dev/plainfile");

    const bed::DriverRun run = d.run();

    EXPECT_EQ(run.status, 255) << run.log;
    EXPECT_EQ(d.status(), "-6|failed to initialize");
    EXPECT_TRUE(bed::logged(run.log, "error", "size of device to encrypt: 0")) << run.log;
    EXPECT_EQ(bed::must("md5sum < /dev/plainfile"), before);
    EXPECT_FALSE(bed::exists("/tmp/cryptsetup.args"));
    expect_boot_released(d);
}

struct SmallCase {
    const char* name;
    std::uint64_t mib;
};

void PrintTo(const SmallCase& c, std::ostream* os) {
    *os << c.name;
}

class TooSmallDevice : public testing::TestWithParam<SmallCase> {};

// Nothing would be left for the file system once cryptsetup takes its 32 MiB.
TEST_P(TooSmallDevice, RefusedBeforeAnythingIsShrunk) {
    DriverDisk d({GetParam().mib, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    d.write_request();
    const std::string before = d.target_md5();

    const bed::DriverRun run = d.run();

    EXPECT_EQ(run.status, 255) << run.log;
    EXPECT_EQ(d.status(), "-5|failed to resize");
    EXPECT_TRUE(bed::logged(run.log, "error",
                            "device " + d.target() + " is too small to encrypt: " +
                                std::to_string(GetParam().mib * MIB) +
                                " bytes, it must be larger than 33554432 bytes"))
        << run.log;
    EXPECT_EQ(d.target_md5(), before);
    EXPECT_FALSE(bed::exists("/tmp/cryptsetup.args"));
    EXPECT_FALSE(d.backup_dir_exists());
    expect_boot_released(d);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TooSmallDevice,
                         testing::Values(SmallCase{"exactly_32_MiB", 32}, SmallCase{"16_MiB", 16}),
                         [](const testing::TestParamInfo<SmallCase>& info) { return std::string(info.param.name); });

// ---- roads that fail on the way ----

struct ShrinkCase {
    const char* name;
    bed::PartSpec target;
    int files;  // of 10 MiB each
};

void PrintTo(const ShrinkCase& c, std::ostream* os) {
    *os << c.name;
}

class ShrinkFailure : public testing::TestWithParam<ShrinkCase> {};

TEST_P(ShrinkFailure, FileSystemGrownBackAndLeftPlain) {
    const ShrinkCase& c = GetParam();
    DriverDisk d(c.target);
    bed::fill_files(d.target(), c.files, 10);
    const std::string files = bed::file_checksums(d.target());
    d.write_request();

    const bed::DriverRun run = d.run();

    EXPECT_EQ(run.status, 255) << run.log;
    EXPECT_EQ(d.status(), "-5|failed to resize");
    EXPECT_TRUE(bed::logged(run.log, "error", "failed to resize device " + d.target())) << run.log;
    EXPECT_EQ(d.target_type(), c.target.fs);
    EXPECT_EQ(bed::file_checksums(d.target()), files);
    EXPECT_FALSE(bed::exists("/tmp/cryptsetup.args"));
    EXPECT_FALSE(d.backup_dir_exists());
    expect_boot_released(d);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, ShrinkFailure,
    testing::Values(  // Too full to give up 32 MiB.
        ShrinkCase{"ext4_full", {200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""}, 17},
        // btrfs refuses to shrink below 256 MiB.
        ShrinkCase{"btrfs_small", {200, "btrfs", "", DriverDisk::TARGET_PARTUUID, ""}, 2}),
    [](const testing::TestParamInfo<ShrinkCase>& info) { return std::string(info.param.name); });

struct CryptsetupCase {
    const char* name;
    const char* action;    // what the cryptsetup on PATH does
    const char* env;       // put before the driver's command
    const char* cipher;
    const char* key_size;
};

void PrintTo(const CryptsetupCase& c, std::ostream* os) {
    *os << c.name;
}

class CryptsetupFailure : public testing::TestWithParam<CryptsetupCase> {};

TEST_P(CryptsetupFailure, EndsWithInitFailed) {
    const CryptsetupCase& c = GetParam();
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    bed::fill_files(d.target(), 2, 10);
    const std::string files = bed::file_checksums(d.target());
    d.write_request(c.cipher, c.key_size);
    DriverDisk::cryptsetup_action(c.action);

    const bed::DriverRun run = d.run({}, c.env);

    EXPECT_EQ(run.status, 255) << run.log;
    EXPECT_EQ(d.status(), "-6|failed to initialize");
    EXPECT_TRUE(bed::logged(run.log, "info", command_line(c.cipher, c.key_size, d.target()))) << run.log;
    EXPECT_TRUE(bed::logged(run.log, "error", "failed to init luks header")) << run.log;
    // No header was written: the shrunk file system is still there, whole.
    EXPECT_EQ(d.target_type(), "ext4");
    EXPECT_EQ(bed::file_checksums(d.target()), files);
    // The device still shows its fingerprint: nothing was moved, and the fingerprint goes at once,
    // before the boot goes on to use the file system.
    EXPECT_TRUE(bed::logged(run.log, "info", "device still matches its saved md5: nothing was moved")) << run.log;
    EXPECT_FALSE(d.backup_dir_exists());
    expect_boot_released(d);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CryptsetupFailure,
    testing::Values(CryptsetupCase{"exits_1", "exit 1", "", "aes-xts-plain64", "512"},
                    CryptsetupCase{"killed_by_a_signal", "kill -KILL $$", "", "aes-xts-plain64", "512"},
                    CryptsetupCase{"not_on_path", "real \"$@\"", "PATH=/usr/bin", "aes-xts-plain64", "512"},
                    // The real cryptsetup refuses these; the key size keeps its minus sign.
                    CryptsetupCase{"unknown_cipher", "real \"$@\"", "", "nosuch-xts-plain64", "512"}),
    [](const testing::TestParamInfo<CryptsetupCase>& info) { return std::string(info.param.name); });

// A start that fails after cryptsetup moved the head keeps the fingerprint: only it can put the
// head back.
TEST(CryptsetupFailure, AfterTheHeadMovedKeepsTheFingerprint) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    d.write_request();
    DriverDisk::cryptsetup_action("real \"$@\"; exit 1");

    const bed::DriverRun run = d.run();

    EXPECT_EQ(run.status, 255) << run.log;
    EXPECT_EQ(d.status(), "-6|failed to initialize");
    EXPECT_FALSE(bed::logged(run.log, "info", "device still matches its saved md5: nothing was moved")) << run.log;
    EXPECT_EQ(d.read_boot_file(DriverDisk::fingerprint_file()).size(), 33u);
}

// After a failed start the boot goes on and the system uses the file system, which rewrites its
// head: the next boot with the request encrypts it, with every file, the new one too.
TEST(CryptsetupFailureThenBoot, UsedFileSystemIsEncryptedNextTime) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    bed::fill_files(d.target(), 2, 10);
    d.write_request();
    DriverDisk::cryptsetup_action("exit 1");
    ASSERT_EQ(d.run().status, 255);
    DriverDisk::cryptsetup_action("real \"$@\"");
    bed::fill_files(d.target(), 1, 1);
    const std::string files = bed::file_checksums(d.target());

    const bed::DriverRun run = d.run();

    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(d.status(), "0|none");
    EXPECT_EQ(d.target_type(), "crypto_LUKS");
    const bed::CarriedFileSystem carried(d.target());
    EXPECT_EQ(bed::file_checksums(carried.node), files);
    EXPECT_FALSE(d.backup_dir_exists());
    expect_boot_released(d);
}

// cryptsetup takes only key sizes in whole bytes; others are refused with the request, before
// anything is shrunk, instead of by cryptsetup after the shrink on every boot.
TEST(DriverRefuses, KeySizeThatCryptsetupCannotTake) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    for (const std::string key_size : {"-512", "100"}) {
        SCOPED_TRACE(key_size);
        d.write_request("aes-xts-plain64", key_size);
        const std::string before = d.target_md5();

        const bed::DriverRun run = d.run();

        EXPECT_EQ(run.status, 255) << run.log;
        EXPECT_EQ(d.status(), "-1|invalid encrypting config");
        EXPECT_EQ(d.target_md5(), before);
        EXPECT_FALSE(bed::exists("/tmp/cryptsetup.args"));
        expect_boot_released(d);
    }
}

// "btrfs filesystem resize" shrinks device 1 of a btrfs; when the device to encrypt is another
// device of it, the start would overwrite that device's last 32 MiB of data.
TEST(DriverRefuses, BtrfsOfTwoDevicesBeforeAnythingChanges) {
    DriverDisk d({300, "", "", DriverDisk::TARGET_PARTUUID, ""});
    bed::LoopFile first(bed::image_path("btrfs-device-1"), 300 * MIB);
    // The target is device 2.
    bed::must("mkfs.btrfs -q -f -d single -m dup " + first.loop + " " + d.target() + " >/dev/null 2>&1");
    struct Forget {
        std::vector<std::string> devices;
        ~Forget() {
            for (const auto& device : devices) {
                bed::sh("btrfs device scan --forget " + device + " 2>/dev/null");
            }
        }
    } forget{{first.loop, d.target()}};
    ASSERT_EQ(bed::must("btrfs inspect-internal dump-super " + d.target() +
                        " | awk '$1 == \"dev_item.devid\" {print $2}'"),
              "2\n");
    bed::fill_files(d.target(), 4, 10);
    const std::string files = bed::file_checksums(d.target());
    const std::string sizes_before = bed::must("btrfs filesystem show --raw " + d.target() + " | grep devid");
    d.write_request();

    const bed::DriverRun run = d.run();

    EXPECT_EQ(run.status, 255) << run.log;
    EXPECT_EQ(d.status(), "-5|failed to resize");
    EXPECT_TRUE(bed::logged(run.log, "error",
                            "btrfs on " + d.target() +
                                " spans 2 devices: only a btrfs on one device can be shrunk for encryption"))
        << run.log;
    EXPECT_FALSE(bed::exists("/tmp/cryptsetup.args"));
    EXPECT_EQ(bed::must("btrfs filesystem show --raw " + d.target() + " | grep devid"), sizes_before);
    EXPECT_EQ(bed::file_checksums(d.target()), files);
    EXPECT_FALSE(d.backup_dir_exists());
    expect_boot_released(d);
}

// A start without a fingerprint on the disk could never be undone: it is not made.
TEST(DriverRefuses, StartWhoseFingerprintCannotBeSaved) {
    // A backup directory that is a link to a RAM file system would take the fingerprint and lose it
    // at the power cut it is for.
    const std::string ram_dir = bed::fresh_mount_dir("ram");
    bed::must("mount -t tmpfs tmpfs " + ram_dir + " && mkdir " + ram_dir + "/encrypt-backup");
    struct Case {
        const char* name;
        bool whole_disk;       // the request names a device without a partition table, so no PARTUUID
        std::string in_boot;   // run in the boot partition's root first
        std::string problem;   // a line before the error, "" for none
        const char* error;
    };
    const Case cases[] = {
        {"no PARTUUID", true, "", "", "no partuuid for md5 device"},
        {"backup directory blocked by a file", false, "mkdir -p brix-crypt && echo blocked > brix-crypt/encrypt-backup",
         "", "failed to save md5 file"},
        {"backup directory a link to a RAM file system", false,
         "mkdir -p brix-crypt && ln -s " + ram_dir + "/encrypt-backup brix-crypt/encrypt-backup",
         "/boot/brix-crypt/encrypt-backup/ is not a directory of the boot partition itself (a link, or another file "
         "system mounted there): nothing is saved there; make it a plain directory on the boot partition",
         "failed to save md5 file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverDisk d({200, c.whole_disk ? "" : "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
        bed::LoopFile whole(bed::image_path("whole-disk"), 200 * MIB);
        const std::string device = c.whole_disk ? whole.loop : d.target();
        if (c.whole_disk) {
            bed::must("mkfs.ext4 -q -F " + device);
        } else {
            d.in_boot(c.in_boot);
        }
        bed::fill_files(device, 2, 10);
        const std::string files = bed::file_checksums(device);
        const std::string blocks_before =
            bed::must("dumpe2fs -h " + device + " 2>/dev/null | awk -F: '$1 == \"Block count\" {print $2}'");
        d.write_request("aes-xts-plain64", "512", device);

        const bed::DriverRun run = d.run();

        EXPECT_EQ(run.status, 255) << run.log;
        EXPECT_EQ(d.status(), "-6|failed to initialize");
        EXPECT_TRUE(bed::logged(run.log, "error", c.error)) << run.log;
        if (!c.problem.empty()) {
            EXPECT_TRUE(bed::logged(run.log, "error", c.problem)) << run.log;
        }
        EXPECT_EQ(bed::sh("ls -A " + ram_dir + "/encrypt-backup").out, "");
        EXPECT_TRUE(bed::logged(run.log, "error", "no md5 of device " + device + " saved, not starting the encryption"))
            << run.log;
        if (c.whole_disk) {
            // Refused before its file system was checked or shrunk.
            EXPECT_FALSE(bed::logged(run.log, "info", "/sbin/e2fsck -fy " + device)) << run.log;
            EXPECT_EQ(bed::must("dumpe2fs -h " + device + " 2>/dev/null | awk -F: '$1 == \"Block count\" {print $2}'"),
                      blocks_before);
        }
        EXPECT_FALSE(bed::exists("/tmp/cryptsetup.args"));
        EXPECT_EQ(bed::sh("blkid -p -s TYPE -o value " + device).out, "ext4\n");
        EXPECT_EQ(bed::file_checksums(device), files);
        expect_boot_released(d);
        bed::sh("rm -f /tmp/cryptsetup.args");
    }
    bed::must("umount " + ram_dir);
}

// ---- arguments ----

// The boot runs the driver without arguments: with any, it is a person at a shell, and a
// "--help" on a machine with a request must not start an encryption. The driver says how it is
// run on standard error and ends before it mounts, logs, resets the TPM, or writes a status.
TEST(DriverArguments, AnyArgumentIsRefusedBeforeAnythingIsTouched) {
    DriverDisk d({200, "ext4", "", DriverDisk::TARGET_PARTUUID, ""});
    d.write_request();
    bed::write_file("/dev/tpm0", "");
    bed::bind_standin("/bin/tpm2_dictionarylockout", "#!/bin/sh\necho called >> /tmp/lockout.calls\n");
    const std::string before = d.target_md5();
    const std::string usage =
        "usage: brix-crypt (no arguments: the initramfs runs it once, before the root file system is mounted)\n";

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {""}, {"--help", "/dev/null"}}) {
        std::string shown;
        for (const auto& arg : args) {
            shown += " [" + arg + "]";
        }
        SCOPED_TRACE("arguments:" + shown);
        std::string command = "cd /tmp && " + traced("-e signal=none -e trace=mount,umount2", "/tmp/args.trace") +
                              " " + bed::quote(bed::brix_crypt_program());
        for (const auto& arg : args) {
            command += " " + bed::quote(arg);
        }
        const bed::Run run = bed::sh(command + " 2>/tmp/args.err </dev/null");

        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(bed::read_file("/tmp/args.err"), usage);
        // Neither the boot partition nor anything else was mounted or unmounted.
        EXPECT_EQ(bed::read_file("/tmp/args.trace"), "");
        EXPECT_EQ(d.status(), "(none)");
        EXPECT_EQ(bed::sh("ls /tmp | grep '^brix-crypt-'").out, "");
        EXPECT_FALSE(bed::exists("/tmp/lockout.calls"));
        EXPECT_FALSE(bed::exists("/tmp/cryptsetup.args"));
        EXPECT_TRUE(bed::exists(REQUEST_FILE));
        expect_boot_released(d);
    }
    EXPECT_EQ(d.target_md5(), before);
    EXPECT_EQ(d.target_type(), "ext4");
}

}  // namespace
