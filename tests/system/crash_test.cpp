// The crash campaign: a boot may end at any moment of brix-crypt's run, and the next boot must
// still find the user's data. Each case crashes one boot -- SIGKILL to the driver and its process
// group on entering an exact system call, or the state that a power cut leaves -- and then boots
// again as the next boot would. Three outcomes are allowed:
//   rolled back      the plain file system is back: every file's checksum as before, a clean check;
//   completed start  a LUKS2 device that the unlock agent's output opens, carrying the file system
//                    with every file's checksum as before and a clean check;
//   untouched        the plain file system, every file's checksum as before, a clean check, and
//                    no roll-back ran.
//   left for a person  (only where a case allows it: a state that nothing on the device can prove
//                    or undo) the device byte for byte as the crash left it, its fingerprint kept,
//                    -6 with the line that names the fingerprint file, and every original byte
//                    still on the device (the moved head and the head put together give the
//                    fingerprint).
// Anything else fails. The sequences that a machine lives through (the "life" parts: requests
// that change, boots without the request, the system used, a person's repair) must moreover end
// with the request served: the boots go on until a completed start, which alone is allowed.
// Each test prints its part of the table of phase and outcome.

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bed/agent.h"
#include "bed/crash.h"
#include "bed/driver_bed.h"
#include "bed/luks.h"
#include "status.h"

namespace {

using bed::DriverDisk;
using bed::Kill;
using bed::On;

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;

constexpr const char* LUKS_TYPE = "crypto_LUKS";
constexpr const char* CRYPTSETUP_LINE = "cryptsetup reencrypt --encrypt";
constexpr const char* INIT_FAILED_LINE = "failed to init luks header";
constexpr const char* SHRINK_SIZE_LINE = "size of /dev/";
constexpr const char* MD5_LINE = "md5 of device to encrypt in front 32M: ";
constexpr const char* RECOVERING_LINE = "need to recover";
constexpr const char* RECOVERED_LINE = "finish recovery. waiting partition to be valid...";

// The file systems, each as small as its shrink allows: ext4 keeps 32 MiB for 12 MiB of files;
// btrfs does not shrink below about 256 MiB.
struct Fixture {
    const char* fs;
    std::uint64_t mib;
    int files;
    int file_mib;
};

const Fixture FIXTURES[] = {{"ext4", 64, 3, 4}, {"btrfs", 300, 3, 4}};

// Which test runs a case, so that ctest can run the parts side by side.
enum class Part { before_cryptsetup, cryptsetup_and_rollback, power_cut, life_requests, life_used, life_rollback };

// The machine between two boots: its disk, and what its files hold since the last change.
struct World {
    DriverDisk& d;
    const Fixture& fixture;
    std::string files;
    // A copy of the whole disk taken along the way (a person's backup), while it is attached.
    std::unique_ptr<bed::Disk> clone;
    // Pages of the head that a tear left in place while the moved head lost them.
    std::vector<std::uint64_t> pages_in_place;
};

// Something that happens between two crashes as a machine lives: a boot of another kind, the
// system at work, a person's repair.
using Event = void (*)(World&);

// One crash of a boot: a kill, or the state that a power cut leaves of a write over the head; or
// an event in its place.
struct Crash {
    std::optional<Kill> kill;
    // A power cut: the moved head's bytes [head_begin, head_end) are back in the head.
    std::uint64_t head_begin = 0;
    std::uint64_t head_end = 0;
    // Proof that a kill struck in its phase: a text that the run had logged, and one it had not.
    const char* logged = "";
    const char* not_yet = "";
    Event event = nullptr;
};

Crash killed(const Kill& kill, const char* logged, const char* not_yet) {
    return {kill, 0, 0, logged, not_yet};
}


Crash power_cut(std::uint64_t head_begin, std::uint64_t head_end) {
    return {std::nullopt, head_begin, head_end, "", ""};
}

Crash then(Event event) {
    return {std::nullopt, 0, 0, "", "", event};
}

// The start cut off right after cryptsetup wrote the LUKS2 header: where later crashes begin.
const Crash START_CUT_OFF =
    killed({"/sbin/cryptsetup", "reencrypt", "", 0, On::anything}, CRYPTSETUP_LINE, INIT_FAILED_LINE);

// cryptsetup cut off after it wrote the moved head and before the header.
const Crash CUT_BETWEEN_WRITES =
    killed({"/sbin/cryptsetup", "reencrypt", "write", 2, On::device}, CRYPTSETUP_LINE, INIT_FAILED_LINE);

// A power cut during that header write, after its first 64 KiB landed: the binary headers are
// whole but the keyslot is not, so no boot can take it for a completed start.
const Crash HEADER_TORN_AFTER_64_KIB = power_cut(64 * KIB, 16 * MIB);

// The boot that rolls such a start back, cut off once its copy-back is written, at its fsync (a
// kill: what was written reaches the disk). Its mark and fingerprint stay, as after a power cut
// before their removal reached the disk.
const Crash ROLL_BACK_CUT_AFTER_ITS_COPY =
    killed({"", "", "fsync", 1, On::device}, RECOVERING_LINE, RECOVERED_LINE);

struct CrashCase {
    const char* phase;
    Part part;
    const char* fs;              // "" = every file system
    std::vector<Crash> crashes;  // one boot each, in order; the next boot follows the last
    // The boots go on, each followed by the system mounting its root, until the request is served:
    // only a completed start with every file is allowed then.
    bool served = false;
    bool third_partition = false;  // partition 3: another volume that a request may name
    // The last boot may leave the device for a person (see "left for a person" above).
    bool may_be_left = false;
};

constexpr const char* THIRD_PARTUUID = "3c3c3c3c-4d4d-4e4e-8f8f-909090909090";

// The events.
void request_names_partition_3(World& w) {
    const std::string other = w.d.disk.part(3);
    bed::format_luks_volume(other, {"other"});
    w.d.write_request("aes-xts-plain64", "512", other);
    w.d.run();
    w.d.write_request();
}

void boot_without_request(World& w) {
    bed::must("rm /etc/brix-crypt/encrypt.json");
    w.d.run();
    w.d.write_request();
}

void start_fails(World& w) {
    DriverDisk::cryptsetup_action("exit 1");
    w.d.run();
    DriverDisk::cryptsetup_action("real \"$@\"");
}

void system_used(World& w) {
    w.files = bed::use_file_system(w.d.target(), false);
}

// A roll-back's boot on which the boot partition turns read-only once the copy-back was synced (as
// one that hit an error does): the copy is made, but its mark and fingerprint cannot be removed.
void roll_back_whose_removal_fails(World& w) {
    const std::string env = std::string("LD_PRELOAD=") + DEVICE_FAULTS_PRELOAD + " FAULT_DEVICE=" +
                            w.d.disk.devnum(2) + " FAULT_READ_ONLY_AFTER_SYNC=/boot" +
                            " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"";
    const bed::DriverRun run = w.d.run({}, env);
    if (!bed::logged(run.log, "info", RECOVERED_LINE)) {
        throw std::runtime_error("the roll-back did not complete:\n" + run.log);
    }
}

void the_boot_goes_on(World& w) {
    bed::boot_the_system(w.d.target());
}

void system_used_then_cut_off(World& w) {
    w.files = bed::use_file_system(w.d.target(), true);
}

void reformatted(World& w) {
    bed::must(std::string("mkfs.") + w.fixture.fs + (std::string(w.fixture.fs) == "btrfs" ? " -q -f " : " -q -F ") +
              w.d.target() + " >/dev/null");
    bed::fill_files(w.d.target(), w.fixture.files, w.fixture.file_mib);
    w.files = bed::file_checksums(w.d.target());
}

void head_put_back_by_hand(World& w) {
    bed::restore_moved_head(w.d.target(), 0, 16 * MIB);
}

// A file in the root directory: its data goes near the file system's start, into the head that a
// start moves.
void file_near_the_head(World& w) {
    const std::string dir = bed::fresh_mount_dir("near-head");
    bed::must("mount " + w.d.target() + " " + dir + " && head -c 1M /dev/urandom > " + dir + "/near-head && umount " +
              dir);
    w.files = bed::file_checksums(w.d.target());
}

void header_torn_over_file_data(World& w) {
    bed::tear_header_over_file_data(w.d.target());
}

void header_torn_and_moved_superblock_lost(World& w) {
    w.pages_in_place = {bed::tear_header_and_lose_moved_superblock(w.d.target(), w.fixture.fs)};
}

// The mkfs without a discard: the moved head at the device's end stays as it was.
void reformatted_keeping_the_moved_head(World& w) {
    bed::must(std::string("mkfs.") + w.fixture.fs +
              (std::string(w.fixture.fs) == "btrfs" ? " -q -f -K " : " -q -F -E nodiscard ") + w.d.target() +
              " >/dev/null");
    bed::fill_files(w.d.target(), w.fixture.files, w.fixture.file_mib);
    w.files = bed::file_checksums(w.d.target());
}

// A boot that leaves the device for a person, who does what its line says: the file system mounts
// and holds its data, so the fingerprint file it names is removed.
void person_follows_the_line(World& w) {
    const bed::DriverRun run = w.d.run();
    const std::string file = "/boot/" + DriverDisk::fingerprint_file();
    if (run.status != 255 || run.log.find("remove " + file + " only once the file system on the device mounts") ==
                                 std::string::npos) {
        throw std::runtime_error("the boot did not leave the device to a person:\n" + run.log);
    }
    if (bed::file_checksums(w.d.target()) != w.files) {
        throw std::runtime_error("the file system does not hold its data: the person keeps the fingerprint");
    }
    w.d.remove_boot_file(DriverDisk::fingerprint_file());
}

// A copy of the whole disk, the partition's PARTUUID with it, taken before the start.
void clone_taken(World& w) {
    w.clone = std::make_unique<bed::Disk>(bed::Disk::CopyOf{w.d.disk});
}

// The clone answers the request once (the request names the partition by its PARTUUID, and the
// clone's partition holds that name for this boot), and is detached again.
void clone_answers_once(World& w) {
    const std::string link = std::string("/dev/disk/by-partuuid/") + DriverDisk::TARGET_PARTUUID;
    bed::must("mkdir -p /dev/disk/by-partuuid && ln -sfn ../../" + w.clone->name(2) + " " + link);
    w.d.write_request("aes-xts-plain64", "512", std::string("PARTUUID=") + DriverDisk::TARGET_PARTUUID);
    w.d.run();
    bed::reboot(w.d);
    w.clone.reset();
    bed::must("rm " + link);
    w.d.write_request();
}

// Counts of system calls are those of these fixtures: e2fsck -fy makes about 360 reads of the
// ext4, resize2fs about 270 writes; the btrfs tool's 8th ioctl is the shrink; the MD5 reads the
// 32 MiB in 256 reads of 128 KiB, more than the driver's other reads of the device, so the 128th
// read of the device lands in the MD5.
const std::vector<CrashCase> CASES = {
    {"first wait (3 s)", Part::before_cryptsetup, "",
     {killed({"", "", "clock_nanosleep", 1, On::anything}, "mount boot device", "check file system")}},
    {"e2fsck -fy, halfway through its reads", Part::before_cryptsetup, "ext4",
     {killed({"/sbin/e2fsck", "-fy", "pread64", 180, On::device}, "/sbin/e2fsck -fy", "/sbin/resize2fs")}},
    {"e2fsck -fy, at its first write", Part::before_cryptsetup, "ext4",
     {killed({"/sbin/e2fsck", "-fy", "pwrite64", 1, On::device}, "/sbin/e2fsck -fy", "/sbin/resize2fs")}},
    {"resize2fs, halfway through its writes", Part::before_cryptsetup, "ext4",
     {killed({"/sbin/resize2fs", "-", "pwrite64", 135, On::device}, "/sbin/resize2fs", MD5_LINE)}},
    {"resize2fs, just ended", Part::before_cryptsetup, "ext4",
     {killed({"/sbin/resize2fs", "-", "", 0, On::anything}, "/sbin/resize2fs", MD5_LINE)}},
    {"btrfs resize, at the shrink call", Part::before_cryptsetup, "btrfs",
     {killed({"/bin/btrfs", "resize", "ioctl", 8, On::anything}, "/bin/btrfs filesystem resize", MD5_LINE)}},
    {"btrfs resize, just ended (still mounted)", Part::before_cryptsetup, "btrfs",
     {killed({"/bin/btrfs", "resize", "", 0, On::anything}, "/bin/btrfs filesystem resize", MD5_LINE)}},
    {"MD5, halfway through the first 32 MiB", Part::before_cryptsetup, "",
     {killed({"", "", "read", 128, On::device}, SHRINK_SIZE_LINE, MD5_LINE)}},
    {"fingerprint write", Part::before_cryptsetup, "",
     {killed({"", "", "write", 1, On::fingerprint}, MD5_LINE, CRYPTSETUP_LINE)}},

    {"cryptsetup init, head moved, header not written", Part::cryptsetup_and_rollback, "", {CUT_BETWEEN_WRITES}},
    {"cryptsetup init, header written", Part::cryptsetup_and_rollback, "", {START_CUT_OFF}},
    {"roll-back copy, before its write", Part::cryptsetup_and_rollback, "",
     {START_CUT_OFF, HEADER_TORN_AFTER_64_KIB,
      killed({"", "", "write", 1, On::device}, RECOVERING_LINE, RECOVERED_LINE)}},
    {"roll-back copy, written, before its fsync", Part::cryptsetup_and_rollback, "",
     {START_CUT_OFF, HEADER_TORN_AFTER_64_KIB,
      killed({"", "", "fsync", 1, On::device}, RECOVERING_LINE, RECOVERED_LINE)}},

    // cryptsetup writes the header area's 16 MiB at once, binary headers and keyslots together.
    {"power cut: header write, only the keyslot area landed", Part::power_cut, "",
     {START_CUT_OFF, power_cut(0, 32 * KIB)}},
    {"power cut: header write, only the first 64 KiB landed", Part::power_cut, "",
     {START_CUT_OFF, HEADER_TORN_AFTER_64_KIB}},
    // The roll-back's copy of the moved head over a written header, cut after its first bytes.
    {"power cut: copy-back cut after 4 KiB", Part::power_cut, "", {START_CUT_OFF, power_cut(0, 4 * KIB)}},
    {"power cut: copy-back cut after 1 MiB", Part::power_cut, "", {START_CUT_OFF, power_cut(0, 1 * MIB)}},
    {"power cut: copy-back cut after 16 MiB less 4 KiB", Part::power_cut, "",
     {START_CUT_OFF, power_cut(0, 16 * MIB - 4 * KIB)}},

    // As a machine lives through a crash: each sequence ends with the request served.
    {"keyslot area only, then a request for another volume", Part::life_requests, "",
     {START_CUT_OFF, power_cut(0, 32 * KIB), then(request_names_partition_3)}, true, true},
    {"header torn after 64 KiB, then a request for another volume", Part::life_requests, "",
     {START_CUT_OFF, HEADER_TORN_AFTER_64_KIB, then(request_names_partition_3)}, true, true},
    {"cryptsetup failed, then the system used", Part::life_requests, "", {then(start_fails), then(system_used)}, true},
    // mkfs discards the device: nothing shows which file system is the later one (a clone from
    // before the start looks the same), so a person settles it as the line says.
    {"start cut off, then the partition made anew", Part::life_requests, "",
     {START_CUT_OFF, then(reformatted), then(person_follows_the_line)}, true},
    {"start cut off, then made anew keeping the moved head", Part::life_requests, "",
     {START_CUT_OFF, then(reformatted_keeping_the_moved_head)}, true},
    // The roll-back's copy completed, but its mark and fingerprint stayed: the system used since is
    // never copied over with the old head.
    {"roll-back whose removal fails (read-only), then used", Part::life_rollback, "",
     {START_CUT_OFF, HEADER_TORN_AFTER_64_KIB, then(roll_back_whose_removal_fails), then(system_used)}, true},
    {"roll-back cut before its removal, no request, used", Part::life_rollback, "",
     {START_CUT_OFF, HEADER_TORN_AFTER_64_KIB, ROLL_BACK_CUT_AFTER_ITS_COPY, then(boot_without_request),
      then(system_used)},
     true},
    {"roll-back killed after its copy, boot goes on, used", Part::life_rollback, "",
     {START_CUT_OFF, HEADER_TORN_AFTER_64_KIB, ROLL_BACK_CUT_AFTER_ITS_COPY, then(the_boot_goes_on),
      then(system_used)},
     true},
    // A clone of the partition from before the start answers the request once: it proves nothing
    // about the real device, whose fingerprint stays for its own roll-back.
    {"clone from before the start answers once", Part::life_rollback, "",
     {then(clone_taken), START_CUT_OFF, HEADER_TORN_AFTER_64_KIB, then(clone_answers_once)}},
    {"start cut off, head put back by hand and used", Part::life_used, "",
     {START_CUT_OFF, then(head_put_back_by_hand), then(system_used)}, true},
    {"cut between head and header, no request, used", Part::life_used, "",
     {CUT_BETWEEN_WRITES, then(boot_without_request), then(system_used)}, true},
    {"cut between head and header, no request, used, cut off", Part::life_used, "",
     {CUT_BETWEEN_WRITES, then(boot_without_request), then(system_used_then_cut_off)}, true},
    {"power cut: header write, only pages of file data landed", Part::life_used, "",
     {then(file_near_the_head), START_CUT_OFF, then(header_torn_over_file_data)}, true},
    // The moved head lacks its superblock page: nothing proves a roll-back, and the device must not
    // be taken for a file system written since. Every original byte is still on it.
    {"power cut: data pages landed, moved superblock did not", Part::power_cut, "",
     {then(file_near_the_head), START_CUT_OFF, then(header_torn_and_moved_superblock_lost)}, false, false, true},
};

// What the next boot left.
struct Seen {
    std::string type;           // blkid TYPE of the device
    bool rolled_back = false;   // the next boot put the file system's head back
    bool files_intact = false;  // every file's checksum as before (in the file system it carries, once started)
    bool clean = false;         // that file system's check
    bool agent_opens = false;   // started: the unlock agent's output opens it
    std::string agent;          // started: what the agent did, for a forbidden outcome's report
};

struct Verdict {
    std::string outcome;
    bool allowed = false;
};

Verdict judge(const Seen& seen, const std::string& fs) {
    const bool intact = seen.files_intact && seen.clean;
    if (seen.type == LUKS_TYPE) {
        if (!seen.agent_opens) {
            return {"LUKS2 that the agent does not open", false};
        }
        if (!intact) {
            return {seen.files_intact ? "completed start, carried file system fails its check"
                                      : "completed start, carried files lost or changed",
                    false};
        }
        return {"completed start, the agent opens it", true};
    }
    if (seen.type == fs) {
        if (!intact) {
            return {seen.files_intact ? "file system fails its check" : "files lost or changed", false};
        }
        return {seen.rolled_back ? "rolled back" : "untouched", true};
    }
    return {"device shows " + (seen.type.empty() ? std::string("no type") : "type " + seen.type), false};
}

bool same_files(const std::string& device, const std::string& files) {
    try {
        return bed::file_checksums(device) == files;
    } catch (const std::exception&) {
        return false;  // it does not even mount
    }
}

Seen look(const DriverDisk& d, const std::string& fs, const std::string& files, const bed::DriverRun& boot) {
    Seen seen;
    seen.type = d.target_type();
    seen.rolled_back = bed::logged(boot.log, "info", RECOVERED_LINE);
    if (seen.type == LUKS_TYPE) {
        const bed::AgentResult agent = bed::run_key_script(bed::crypttab_env(DriverDisk::VOLUME, d.target()));
        seen.agent_opens = agent.status == 0 && bed::output_opens(d.target(), agent.out);
        seen.agent = "agent: exit " + std::to_string(agent.status) + ", " + std::to_string(agent.out.size()) +
                     " bytes printed\n";
        const bed::CarriedFileSystem carried(d.target());
        seen.files_intact = same_files(carried.node, files);
        seen.clean = bed::file_system_clean(carried.node, fs);
    } else if (seen.type == fs) {
        seen.files_intact = same_files(d.target(), files);
        seen.clean = bed::file_system_clean(d.target(), fs);
    }
    return seen;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Why a kill did not strike in its phase, or "" when it did.
std::string missed_phase(const bed::DriverRun& run, const Crash& crash) {
    if (run.status != bed::KILLED) {
        return "the run ended with status " + std::to_string(run.status) + ", not by the kill";
    }
    if (!contains(run.log, crash.logged)) {
        return std::string("the kill came before \"") + crash.logged + "\"";
    }
    if (contains(run.log, crash.not_yet)) {
        return std::string("the kill came after \"") + crash.not_yet + "\"";
    }
    return "";
}

// The device left for a person: nothing written to it by the boot, its fingerprint kept and named,
// -6, and every original byte still on it. Nothing when the boot did otherwise; the verdict says
// what is missing when it left the device but lost the way back.
std::optional<Verdict> left_for_a_person(const DriverDisk& d, const World& world, const bed::DriverRun& boot,
                                         const std::string& device_before) {
    const std::string file = "/boot/" + DriverDisk::fingerprint_file();
    if (boot.status != 255 || d.status() != "-6|failed to initialize" ||
        !contains(boot.log, "remove " + file + " only once")) {
        return std::nullopt;
    }
    if (d.target_md5() != device_before) {
        return Verdict{"left for a person, but the boot wrote to the device", false};
    }
    std::string fingerprint;
    try {
        fingerprint = d.read_boot_file(DriverDisk::fingerprint_file()).substr(0, 32);
    } catch (const std::exception&) {
        return Verdict{"left for a person without its fingerprint", false};
    }
    if (bed::md5_of_head_put_together(d.target(), world.pages_in_place) != fingerprint) {
        return Verdict{"left for a person, original bytes missing", false};
    }
    return Verdict{"left for a person, every original byte kept", true};
}

struct Row {
    std::string phase;
    Verdict verdict;
    std::string next_boot;  // its status file and exit status
    std::string log;        // the log that explains a forbidden outcome
};

Row run_case(const CrashCase& c, const Fixture& fixture) {
    std::vector<bed::PartSpec> more;
    if (c.third_partition) {
        more.push_back({48, "", "", THIRD_PARTUUID, ""});
    }
    DriverDisk d({fixture.mib, fixture.fs, "", DriverDisk::TARGET_PARTUUID, ""}, DriverDisk::default_boot(), more);
    bed::fill_files(d.target(), fixture.files, fixture.file_mib);
    World world{d, fixture, bed::file_checksums(d.target()), nullptr, {}};
    d.write_request();
    for (const Crash& crash : c.crashes) {
        if (crash.event != nullptr) {
            crash.event(world);
        } else if (crash.kill) {
            const bed::DriverRun run = bed::run_killed(d, *crash.kill);
            const std::string missed = missed_phase(run, crash);
            if (!missed.empty()) {
                return {c.phase, {"crash missed its phase: " + missed, false}, "-", run.log};
            }
        } else {
            bed::restore_moved_head(d.target(), crash.head_begin, crash.head_end);
        }
        bed::reboot(d);
    }
    const std::string device_before = c.may_be_left ? d.target_md5() : "";
    bed::DriverRun boot = d.run();
    std::string log = boot.log;
    bool rolled_back = bed::logged(boot.log, "info", RECOVERED_LINE);
    // At most two boots more: one that rolls back, one that starts the encryption.
    for (int more_boots = 0; c.served && more_boots < 2 && d.target_type() != LUKS_TYPE; ++more_boots) {
        bed::boot_the_system(d.target());
        bed::reboot(d);
        boot = d.run();
        log += "---- next boot\n" + boot.log;
        rolled_back = rolled_back || bed::logged(boot.log, "info", RECOVERED_LINE);
    }
    if (c.may_be_left) {
        if (const std::optional<Verdict> left = left_for_a_person(d, world, boot, device_before)) {
            return {c.phase, *left, d.status() + ", exit " + std::to_string(boot.status), log};
        }
    }
    Seen seen = look(d, fixture.fs, world.files, boot);
    Verdict verdict = judge(seen, fixture.fs);
    if (c.served) {
        verdict.allowed = verdict.allowed && seen.type == LUKS_TYPE;
        verdict.outcome = (seen.type == LUKS_TYPE ? "served" : "not served") + std::string(", ") + verdict.outcome +
                          (rolled_back ? " (after a roll-back)" : "");
    }
    return {c.phase, verdict, d.status() + ", exit " + std::to_string(boot.status), seen.agent + log};
}

// The legend's lines for the outcome column: the allowed outcomes, as judge() names them.
constexpr const char* OUTCOME_LEGEND =
    "outcome: what the device holds after the next boot\n"
    "  rolled back                          the next boot put the plain file system back (its head\n"
    "                                       copied back from the device's end): every file as before,\n"
    "                                       a clean check\n"
    "  completed start, the agent opens it  the device is LUKS2 with the pending in-place encryption;\n"
    "                                       what brix-askpass prints opens it, and the file system it\n"
    "                                       carries has every file as before and checks clean\n"
    "  untouched                            the plain file system, every file as before, a clean check,\n"
    "                                       and no roll-back ran\n"
    "  served, ...                          (the sequences a machine lives through) the last boot\n"
    "                                       served the request: the device is LUKS2 and what follows\n"
    "                                       the comma holds for it; \"(after a roll-back)\": a boot on the\n"
    "                                       way rolled back an interrupted start first\n"
    "  left for a person, every original    (where the case allows it) the device as the crash left\n"
    "  byte kept                            it, -6 and the line that names the fingerprint file; the\n"
    "                                       moved head and the head put together give the fingerprint\n"
    "  anything else                        forbidden (\"not served\" among it): marked\n"
    "                                       \"<-- FORBIDDEN\", the test fails and prints the next boot's\n"
    "                                       log\n";

// What brix-crypt did on the next boot, by the status file it left and its exit status.
struct Road {
    EncryptStatus status;
    int exit;
    const char* meaning;
};

const Road ROADS[] = {
    {STATUS_NONE, 0,
     "it encrypted: shrank the file system and had cryptsetup write the LUKS2 header (after dropping a "
     "fingerprint that a later state of the file system had proven stale)"},
    {STATUS_NONE, 255,
     "it refused the device and wrote no status of its own: the device is already LUKS2 with nothing "
     "to roll back (a start that had completed), or the request could not be read"},
    {STATUS_INIT_FAILED, 0,
     "it found an interrupted start and rolled it back (the outcome says whether the copy-back "
     "restored the file system)"},
    {STATUS_INIT_FAILED, 255,
     "a start that failed (the volume name taken, the device size unreadable, the fingerprint not "
     "saved, cryptsetup's init step), or a fingerprint it could not settle: the device left as it "
     "is, or a copy-back that could not be marked or made"},
    {STATUS_INVALID_DEVICE_TYPE, 0, "the device shows no type and holds no start to roll back"},
    {STATUS_INVALID_DEVICE_TYPE, 255, "the file system's check (e2fsck -fy) failed twice"},
    {STATUS_RESIZE_FAILED, 255,
     "the shrink failed or could not be made (a device of 32 MiB or less, btrfs's temporary mount); "
     "a shrink that had begun was grown back to the device"},
    {STATUS_UNSUPPORTED_DEVICE_TYPE, 255, "the file system is not one it encrypts; the request was removed"},
    {STATUS_INVALID_ENCRYPT_CONFIG, 255, "the request file was unusable"},
};

// The meaning of a "next boot" entry: "STATUS, exit N", "(none), exit N" or "-".
std::string road_meaning(const std::string& next_boot) {
    const std::string separator = ", exit ";
    const std::size_t at = next_boot.find(separator);
    if (at == std::string::npos) {
        return "no next boot ran: the crash missed its phase";
    }
    const std::string status = next_boot.substr(0, at);
    const int exit = std::stoi(next_boot.substr(at + separator.size()));
    if (status == "(none)") {
        return "no status file: brix-crypt could not mount the boot partition";
    }
    EncryptStatus code = 0;
    try {
        code = std::stoi(status);
    } catch (const std::exception&) {
        return "a status file that brix-crypt does not write";
    }
    for (const Road& road : ROADS) {
        if (road.status == code && road.exit == exit) {
            return road.meaning;
        }
    }
    return "no road of brix-crypt ends this way";
}

// Prints text after indent, wrapped at width, each further line indented as far.
std::string wrapped(const std::string& indent, const std::string& text, std::size_t width) {
    std::string out = indent;
    std::size_t column = indent.size();
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        if (column > indent.size() && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent.size(), ' ');
            column = indent.size();
        } else if (column > indent.size()) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
    }
    return out + "\n";
}

std::string table(const std::string& title, const std::vector<Row>& rows) {
    std::ostringstream out;
    out << title << "\n";
    out << std::left << std::setw(56) << "phase" << " | " << std::setw(46) << "outcome" << " | next boot\n";
    for (const Row& row : rows) {
        out << std::setw(56) << row.phase << " | " << std::setw(46) << row.verdict.outcome << " | " << row.next_boot
            << (row.verdict.allowed ? "" : "   <-- FORBIDDEN") << "\n";
    }
    // The legend: every outcome, and each "next boot" entry of this table once.
    out << "\n" << OUTCOME_LEGEND;
    out << "next boot: the status file /boot/brix-crypt/log/result and brix-crypt's exit status after the next boot\n";
    std::vector<std::string> explained;
    for (const Row& row : rows) {
        if (std::find(explained.begin(), explained.end(), row.next_boot) != explained.end()) {
            continue;
        }
        explained.push_back(row.next_boot);
        std::string indent = "  " + row.next_boot;
        indent.resize(std::max<std::size_t>(indent.size() + 2, 39), ' ');
        out << wrapped(indent, road_meaning(row.next_boot), 100);
    }
    return out.str();
}

struct Campaign {
    const char* name;
    const char* fs;
    Part part;
    // A partition of this many MiB in place of the fixture's (0: the fixture's).
    std::uint64_t mib = 0;
};

// Test names and failure messages show the part by its name.
void PrintTo(const Campaign& campaign, std::ostream* os) {
    *os << campaign.name;
}

class CrashCampaign : public testing::TestWithParam<Campaign> {};

TEST_P(CrashCampaign, EveryCrashEndsInAnAllowedOutcome) {
    const Campaign& campaign = GetParam();
    std::optional<Fixture> fixture;
    for (const Fixture& f : FIXTURES) {
        if (std::string(f.fs) == campaign.fs) {
            fixture = f;
        }
    }
    ASSERT_TRUE(fixture.has_value());
    if (campaign.mib != 0) {
        fixture->mib = campaign.mib;
    }

    std::vector<Row> rows;
    for (const CrashCase& c : CASES) {
        if (c.part == campaign.part && (std::string(c.fs).empty() || c.fs == std::string(campaign.fs))) {
            rows.push_back(run_case(c, *fixture));
        }
    }

    std::cout << table(std::string("crash campaign: ") + campaign.name, rows) << std::flush;
    ASSERT_FALSE(rows.empty());
    for (const Row& row : rows) {
        EXPECT_TRUE(row.verdict.allowed) << campaign.fs << ", " << row.phase << ": " << row.verdict.outcome
                                         << "\nnext boot: " << row.next_boot << "\n"
                                         << row.log;
    }
}

// The legend under a table explains each outcome, and each "next boot" entry the table shows,
// once: by the road of brix-crypt that ends so, or by saying that none does.
TEST(CrashLegend, ExplainsEachNextBootOfTheTable) {
    const std::vector<Row> rows = {
        {"a", {"completed start, the agent opens it", true}, "0|none, exit 255", ""},
        {"b", {"rolled back", true}, "-6|failed to initialize, exit 0", ""},
        {"c", {"rolled back", true}, "-6|failed to initialize, exit 0", ""},
        {"d", {"crash missed its phase: x", false}, "-", ""},
        {"e", {"untouched", true}, "(none), exit 255", ""},
        {"f", {"untouched", true}, "1|processing, exit 0", ""},
        {"g", {"untouched", true}, "garbage, exit 0", ""},
    };
    const std::string printed = table("title", rows);
    struct Case {
        const char* entry;
        const char* meaning_begins;
    };
    const Case cases[] = {
        {"  completed start, the agent opens it", "the device is LUKS2"},
        {"  rolled back", "the next boot put the plain file system back"},
        {"  untouched", "the plain file system"},
        {"  served, ...", "(the sequences a machine lives through)"},
        {"  anything else", "forbidden"},
        {"  0|none, exit 255", "it refused the device"},
        {"  -6|failed to initialize, exit 0", "it found an interrupted start and rolled it back"},
        {"  -", "no next boot ran"},
        {"  (none), exit 255", "no status file"},
        {"  1|processing, exit 0", "no road of brix-crypt ends this way"},
        {"  garbage, exit 0", "a status file that brix-crypt does not write"},
    };
    for (const Case& c : cases) {
        const std::string line_start = std::string("\n") + c.entry + " ";
        const std::size_t at = printed.find(line_start);
        ASSERT_NE(at, std::string::npos) << c.entry << "\n" << printed;
        EXPECT_EQ(printed.find(line_start, at + 1), std::string::npos) << c.entry << " explained twice";
        const std::size_t text = printed.find_first_not_of(' ', at + line_start.size());
        EXPECT_EQ(printed.compare(text, std::strlen(c.meaning_begins), c.meaning_begins), 0)
            << c.entry << "\n" << printed;
    }
}

INSTANTIATE_TEST_SUITE_P(Parts, CrashCampaign,
                         testing::Values(Campaign{"ext4_before_cryptsetup", "ext4", Part::before_cryptsetup},
                                         Campaign{"ext4_cryptsetup_and_rollback", "ext4",
                                                  Part::cryptsetup_and_rollback},
                                         Campaign{"ext4_power_cut", "ext4", Part::power_cut},
                                         Campaign{"btrfs_before_cryptsetup", "btrfs", Part::before_cryptsetup},
                                         Campaign{"btrfs_cryptsetup_and_rollback", "btrfs",
                                                  Part::cryptsetup_and_rollback},
                                         Campaign{"btrfs_power_cut", "btrfs", Part::power_cut},
                                         Campaign{"ext4_life_requests", "ext4", Part::life_requests},
                                         Campaign{"ext4_life_used", "ext4", Part::life_used},
                                         Campaign{"btrfs_life_requests", "btrfs", Part::life_requests},
                                         Campaign{"btrfs_life_used", "btrfs", Part::life_used},
                                         Campaign{"ext4_life_rollback", "ext4", Part::life_rollback},
                                         // Its journal and its free space lie beyond the first 32
                                         // MiB, as on an installed system: a use of it changes only
                                         // its head there.
                                         Campaign{"ext4_2_GiB_life_rollback", "ext4", Part::life_rollback, 2048},
                                         Campaign{"btrfs_life_rollback", "btrfs", Part::life_rollback}),
                         [](const testing::TestParamInfo<Campaign>& info) { return std::string(info.param.name); });

}  // namespace
