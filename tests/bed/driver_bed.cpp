/*
 * Builds the disk that the brix-crypt driver runs on and runs the driver against it the way the
 * boot would. A DriverDisk puts the boot partition first and the target second, writes /etc/fstab,
 * and replaces cryptsetup, plymouth, udevadm and dmsetup with scripts. The cryptsetup script
 * records its arguments and standard input before acting; the others only record their calls. Runs
 * go through a shell from a fixed working directory and are timed. Results are read back from the
 * recording files and from the boot partition, which is mounted only for the length of one
 * command. The free functions fill a file system, checksum it and check it, and find log lines.
 */
#include "bed/driver_bed.h"

#include "bed/device_mapper.h"

#include <chrono>
#include <regex>
#include <sstream>

namespace bed {

namespace {

// with_boot mounts partition 1 here for a single command and unmounts it afterwards, so the
// boot-file helpers must not be nested inside one another.
constexpr const char* BOOT_VIEW = "/run/bed-driver-boot";
constexpr const char* WORK_DIR = "/tmp/driver-cwd";
// These two paths also appear literally in CRYPTSETUP_HEAD; cryptsetup_args and cryptsetup_stdin
// read only what the script wrote there.
constexpr const char* CRYPTSETUP_ARGS = "/tmp/cryptsetup.args";
constexpr const char* CRYPTSETUP_STDIN = "/tmp/cryptsetup.stdin";
constexpr const char* PLYMOUTH_CALLS = "/tmp/plymouth.calls";
constexpr const char* UDEVADM_CALLS = "/tmp/udevadm.calls";
// Closes each recorded call. An argument that equals this line would be read back as the end of a
// call.
constexpr const char* CALL_END = "----";

// The cryptsetup that the driver finds along PATH. It keeps what it was given, so a test can
// compare the argument vector and the exact bytes on standard input, then acts.
const char* const CRYPTSETUP_HEAD = R"(#!/bin/sh
printf '%s\n' "$@" > /tmp/cryptsetup.args
cat > /tmp/cryptsetup.stdin
real() {
    command=$1
    shift
    /sbin/cryptsetup "$command" --pbkdf pbkdf2 --pbkdf-force-iterations 1000 "$@" < /tmp/cryptsetup.stdin
}
)";

// A program that only records its arguments, one call after the other.
std::string recorder(const std::string& file) {
    // Prints each argument on its own line, then the separator, and appends with >>, so calls pile
    // up one after another in the file.
    return std::string("#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo ") + CALL_END + "; } >> " + file + "\n";
}

// Splits the recording at each separator. For example, "a\nb\n----\n----\n" gives {"a\nb", ""}: a
// call with no arguments is an empty string, and lines after the last separator are dropped.
std::vector<std::string> recorded_calls(const std::string& file) {
    std::vector<std::string> calls;
    std::string call;
    for (const auto& line : split_lines(read_file(file))) {
        if (line == CALL_END) {
            calls.push_back(call);
            call.clear();
        } else {
            call += (call.empty() ? "" : "\n") + line;
        }
    }
    return calls;
}

}  // namespace

std::string fresh_mount_dir(const std::string& stem) {
    // One counter is shared by every stem, so "fill" and then "sums" give /run/bed-fill-1 and
    // /run/bed-sums-2. Each name is unique within the process.
    static int counter = 0;
    const std::string dir = "/run/bed-" + stem + "-" + std::to_string(++counter);
    must("mkdir -p " + quote(dir));
    return dir;
}

Run checksums_below(const std::string& dir) {
    // Paths stay relative ("./...") and are sorted NUL-safely, so two different mount directories
    // holding the same files give the same text.
    return sh("cd " + quote(dir) + " && find . -type f -print0 | sort -z | xargs -0 sha256sum");
}

PartSpec DriverDisk::default_boot() {
    // Carries BOOT_UUID, so the constructor names /boot by UUID in fstab.
    return {24, "ext4", BOOT_UUID, "", "BOOT"};
}

namespace {

std::vector<PartSpec> all_parts(const PartSpec& boot, const PartSpec& target, const std::vector<PartSpec>& more) {
    // Boot comes first and target second, which is why disk.part(1) means the boot partition
    // throughout this file.
    std::vector<PartSpec> parts{boot, target};
    parts.insert(parts.end(), more.begin(), more.end());
    return parts;
}

}  // namespace

DriverDisk::DriverDisk(const PartSpec& target, const PartSpec& boot, const std::vector<PartSpec>& more)
    : disk(all_parts(boot, target, more)) {
    std::string fstab = "# <file system> <mount point> <type> <options> <dump> <pass>\n";
    // With no UUID, fstab names the partition's device path; otherwise a by-uuid link is made
    // first, so the UUID= line resolves.
    if (boot.uuid.empty()) {
        fstab += disk.part(1) + " /boot ext4 defaults 0 2\n";
    } else {
        disk.link_by_uuid(1);
        fstab += "UUID=" + boot.uuid + " /boot ext4 defaults 0 2\n";
    }
    write_file("/etc/fstab", fstab);
    // Drops any request left by an earlier run, so a run without write_request finds none.
    must("rm -rf /etc/brix-crypt && mkdir -p " + quote(WORK_DIR));
    // The default action runs the real cryptsetup, with PBKDF2 forced to 1000 iterations, on the
    // saved standard input.
    cryptsetup_action("real \"$@\"");
    path_standin("plymouth", recorder(PLYMOUTH_CALLS));
    bind_standin("/bin/udevadm", recorder(UDEVADM_CALLS));
    bind_dmsetup();
}

void DriverDisk::write_request(const std::string& cipher, const std::string& key_size,
                               const std::string& device_spec) const {
    // An empty device_spec means the target partition.
    const std::string device = device_spec.empty() ? target() : device_spec;
    must("mkdir -p /etc/brix-crypt");
    write_file("/etc/brix-crypt/encrypt.json", "{\"device\": \"" + device + "\", \"volume\": \"" + VOLUME +
                                                   "\", \"cipher\": \"" + cipher + "\", \"key-size\": \"" +
                                                   key_size + "\"}\n");
}

void DriverDisk::cryptsetup_action(const std::string& shell_lines) {
    // Each call replaces the whole script. shell_lines run after the arguments and standard input
    // are saved, and they may call real.
    path_standin("cryptsetup", std::string(CRYPTSETUP_HEAD) + shell_lines + "\n");
}

std::vector<std::string> DriverDisk::cryptsetup_args() {
    return split_lines(read_file(CRYPTSETUP_ARGS));
}

std::string DriverDisk::cryptsetup_stdin() {
    return read_file(CRYPTSETUP_STDIN);
}

std::vector<std::string> DriverDisk::plymouth_calls() {
    return recorded_calls(PLYMOUTH_CALLS);
}

std::vector<std::string> DriverDisk::udevadm_calls() {
    return recorded_calls(UDEVADM_CALLS);
}


DriverRun DriverDisk::run(const std::vector<std::string>& args, const std::string& env) const {
    // env sits in front of the program, so it can hold variable assignments or a command prefix
    // such as run_through's setsid/strace line.
    std::string command = "cd " + quote(WORK_DIR) + " && " + env + " " + quote(brix_crypt_program());
    for (const auto& arg : args) {
        command += " " + quote(arg);
    }
    const auto start = std::chrono::steady_clock::now();
    // stderr is folded into the output, and stdin is /dev/null, so a prompt reads end of file
    // instead of waiting.
    const Run result = sh(command + " 2>&1 </dev/null");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return DriverRun{result.status, result.out, took.count()};
}

DriverRun DriverDisk::run_through(const std::string& prefix) const {
    return run({}, prefix);
}

// The script runs in the background with LOG exported. The driver writes to that log, and the
// driver's status is returned only after the script has ended.
DriverRun DriverDisk::run_beside(const std::string& script) const {
    const std::string log = "/tmp/driver-beside.log";
    const std::string command = "export LOG=" + log + "; : > $LOG; ( " + script + " ) & beside=$!; cd " +
                                quote(WORK_DIR) + " && " + quote(brix_crypt_program()) +
                                " > $LOG 2>&1 </dev/null; rc=$?; wait $beside; exit $rc";
    const auto start = std::chrono::steady_clock::now();
    const Run result = sh(command);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return DriverRun{result.status, read_file(log), took.count()};
}

std::string DriverDisk::after_log_line(const std::string& text) {
    // For a run_beside script: polls $LOG every 50 ms for the fixed text and fails after 60 s. The
    // text is quoted twice because it passes through sh -c.
    return "timeout 60 sh -c " + quote("until grep -q -F -e " + quote(text) + " \"$LOG\"; do sleep 0.05; done");
}

DriverRun DriverDisk::interrupt_start() const {
    // $PPID of the script is the driver: killing it after the real init-only is a power loss
    // at the worst moment, with the fingerprint saved and the header written.
    cryptsetup_action("real \"$@\" || exit $?\nkill -KILL $PPID");
    DriverRun result = run();
    // Puts the default action back so that later runs complete normally, then unmounts the boot
    // partition the killed driver may have left mounted.
    cryptsetup_action("real \"$@\"");
    sh("umount " + disk.part(1) + " 2>/dev/null");
    return result;
}

std::string DriverDisk::with_boot(const std::string& command) const {
    // The unmount runs whether the command succeeded or not; exit $rc then makes the command's
    // status the status of the whole shell.
    return must("mkdir -p " + std::string(BOOT_VIEW) + " && mount " + disk.part(1) + " " + BOOT_VIEW +
                " && { " + command + "; }; rc=$?; umount " + BOOT_VIEW + "; exit $rc");
}

std::string DriverDisk::status() const {
    const std::string file = std::string(BOOT_VIEW) + "/brix-crypt/log/result";
    // Prints "(none)" when the driver wrote no result file.
    return with_boot("if [ -e " + file + " ]; then cat " + file + "; else printf '(none)'; fi");
}

bool DriverDisk::backup_dir_exists() const {
    return with_boot("if [ -e " + std::string(BOOT_VIEW) + "/brix-crypt/encrypt-backup ]; then echo yes; fi") ==
           "yes\n";
}

std::string DriverDisk::fingerprint_file() {
    // The path is relative to the boot partition's root, and the file is named after the target's
    // PARTUUID.
    return std::string("brix-crypt/encrypt-backup/") + TARGET_PARTUUID + ".md5";
}

std::string DriverDisk::read_boot_file(const std::string& relative) const {
    return with_boot("cat " + quote(std::string(BOOT_VIEW) + "/" + relative));
}

void DriverDisk::write_boot_file(const std::string& relative, const std::string& content) const {
    with_boot("printf %s " + quote(content) + " > " + quote(std::string(BOOT_VIEW) + "/" + relative));
}

void DriverDisk::remove_boot_file(const std::string& relative) const {
    with_boot("rm " + quote(std::string(BOOT_VIEW) + "/" + relative));
}

std::string DriverDisk::in_boot(const std::string& command) const {
    // In a subshell, so that the shell has left the mount when it is unmounted.
    return with_boot("(cd " + std::string(BOOT_VIEW) + " && " + command + ")");
}

bool DriverDisk::boot_mounted() const {
    // Matches the mount table's first field exactly against the partition's path.
    return sh("awk -v d=" + disk.part(1) + " '$1 == d {found=1} END {exit !found}' /proc/self/mounts").status == 0;
}

std::string DriverDisk::target_md5() const {
    return trim(must("md5sum < " + target() + " | cut -c1-32"));
}

std::string DriverDisk::target_type() const {
    // -p probes the device itself rather than blkid's cache. If no type is found, the result is an
    // empty string instead of an error.
    return trim(sh("blkid -p -s TYPE -o value " + target()).out);
}

// Writes n random files of mib MiB each (n=3, mib=2 gives blob0 to blob2, 2 MiB each), plus
// /etc/passwd and numbers.txt. It unmounts before checking the status, so a failure leaves nothing
// mounted.
void fill_files(const std::string& device, int n, int mib) {
    const std::string dir = fresh_mount_dir("fill");
    must("mount " + device + " " + dir);
    std::string command = "mkdir -p " + dir + "/etc " + dir + "/home/user";
    for (int i = 0; i < n; ++i) {
        command += " && head -c " + std::to_string(mib) + "M /dev/urandom > " + dir + "/home/user/blob" +
                   std::to_string(i);
    }
    command += " && echo 'root:x:0:0:root:/root:/bin/sh' > " + dir + "/etc/passwd";
    command += " && seq 1 5000 > " + dir + "/home/user/numbers.txt";
    const Run filled = sh(command);
    must("umount " + dir);
    if (filled.status != 0) {
        throw std::runtime_error("cannot fill " + device);
    }
}

std::string file_checksums(const std::string& device) {
    const std::string dir = fresh_mount_dir("sums");
    // Mounted read-only, so taking the checksums cannot change the file system.
    must("mount -o ro " + device + " " + dir);
    const Run sums = checksums_below(dir);
    must("umount " + dir);
    if (sums.status != 0) {
        throw std::runtime_error("cannot read the files of " + device);
    }
    return sums.out;
}

bool file_system_clean(const std::string& device, const std::string& fs) {
    // Both checks are read-only. Any fs other than "btrfs" is checked with e2fsck, and only exit
    // status 0 counts as clean.
    const std::string check = fs == "btrfs" ? "btrfs check --readonly " : "e2fsck -fn ";
    return sh(check + quote(device) + " >/dev/null 2>&1").status == 0;
}

bool logged(const std::string& log, const std::string& level, const std::string& message, bool named) {
    // A line matches only when it starts with this stamp and the rest is exactly tail. For
    // example, named, level "INFO" and message "done" must leave "[brix-crypt] [INFO] done" after
    // the stamp.
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
    const std::string tail = (named ? "[brix-crypt] [" : "[") + level + "] " + message;
    for (const auto& line : split_lines(log)) {
        std::smatch m;
        if (std::regex_search(line, m, stamp) && line.substr(m.length()) == tail) {
            return true;
        }
    }
    return false;
}

}  // namespace bed
