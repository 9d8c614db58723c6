#pragma once
// A machine for the encryption driver, inside the sandbox: a disk whose partition 1 is the boot
// partition named by /etc/fstab and whose partition 2 is the one to encrypt, the request file, a
// "cryptsetup" first on PATH that records how it was called and derives keys fast, a recording
// "plymouth" on PATH, a recording "/bin/udevadm" and the dmsetup stand-in over /sbin/dmsetup.
// The driver runs as the real program with its standard output and error captured.

#include <cstdint>
#include <string>
#include <vector>

#include "bed/bed.h"

namespace bed {

// What one run of brix-crypt showed.
struct DriverRun {
    int status = -1;       // exit status, or 128+signal
    std::string log;       // standard output and standard error, interleaved
    double seconds = 0;    // wall-clock time of the run
};

class DriverDisk {
public:
    static constexpr const char* VOLUME = "cryptroot";
    static constexpr const char* TARGET_PARTUUID = "6b1f0c7e-2d4a-4e55-9a61-0f3c8d2b7e41";
    static constexpr const char* BOOT_UUID = "0b0b0b0b-1111-4222-8333-b0b0b0b0b0b0";

    // target: partition 2; boot: partition 1 (an ext4 partition unless given); more: partitions
    // 3 and on.
    explicit DriverDisk(const PartSpec& target, const PartSpec& boot = default_boot(),
                        const std::vector<PartSpec>& more = {});
    DriverDisk(const DriverDisk&) = delete;
    DriverDisk& operator=(const DriverDisk&) = delete;

    static PartSpec default_boot();

    // "/dev/loopNp2".
    std::string target() const { return disk.part(2); }

    // Writes /etc/brix-crypt/encrypt.json for the target (or for device_spec when given).
    void write_request(const std::string& cipher = "aes-xts-plain64", const std::string& key_size = "512",
                       const std::string& device_spec = "") const;

    // Replaces what the "cryptsetup" on PATH does after recording its call. The shell function
    // `real` runs /sbin/cryptsetup with the recorded arguments and standard input plus fast key
    // derivation; the default action is `real "$@"`.
    static void cryptsetup_action(const std::string& shell_lines);
    // The arguments (program name excluded) and the standard input of the last cryptsetup call.
    static std::vector<std::string> cryptsetup_args();
    static std::string cryptsetup_stdin();
    // The arguments of each plymouth call, one text per call (arguments joined by '\n').
    static std::vector<std::string> plymouth_calls();
    // The same for /bin/udevadm, which is a recording stand-in here: without a udev daemon a
    // real "trigger" would only send change events for every device of the host to no one.
    static std::vector<std::string> udevadm_calls();

    // Runs the driver from a writable scratch directory (cryptsetup writes a temporary file into
    // its current directory). env: assignments put before the program, such as "PATH=/usr/bin".
    DriverRun run(const std::vector<std::string>& args = {}, const std::string& env = "") const;
    // Runs the driver as run() does, through a command prefix (such as "setsid" or a tracer).
    DriverRun run_through(const std::string& prefix) const;
    // Runs the driver while a shell script runs beside it; the script finds the growing log in
    // $LOG and can act on what the driver has said so far (see after_log_line). The run ends when
    // both have ended.
    DriverRun run_beside(const std::string& script) const;
    // A shell command that waits (at most a minute) until the log in $LOG holds text.
    static std::string after_log_line(const std::string& text);

    // Leaves the state of a start that a power loss cut off while cryptsetup worked: the
    // driver runs with a cryptsetup that performs the real init-only and then kills the driver,
    // so no guard of the driver ends. The driver's /boot mount is undone afterwards.
    DriverRun interrupt_start() const;

    // Status file on the boot partition, or "(none)" when there is none.
    std::string status() const;
    bool backup_dir_exists() const;
    // The fingerprint file path relative to the boot partition's root.
    static std::string fingerprint_file();
    std::string read_boot_file(const std::string& relative) const;
    void write_boot_file(const std::string& relative, const std::string& content) const;
    void remove_boot_file(const std::string& relative) const;
    // True while partition 1 is mounted anywhere.
    bool boot_mounted() const;
    // Runs a shell command in the boot partition's root directory (mounted for the command).
    std::string in_boot(const std::string& command) const;

    // MD5 of the whole target partition.
    std::string target_md5() const;
    // blkid TYPE of the target, probed afresh.
    std::string target_type() const;

    Disk disk;

private:
    // Runs a shell command with the boot partition mounted at the returned directory.
    std::string with_boot(const std::string& command) const;
};

// A fresh directory to mount on, "/run/bed-STEM-N".
std::string fresh_mount_dir(const std::string& stem);
// "sha256  ./path" lines of every file below dir, in order.
Run checksums_below(const std::string& dir);

// Mounts a partition at a private directory, writes n files of mib MiB of random bytes and a few
// small text files, unmounts it.
void fill_files(const std::string& device, int n, int mib);
// "sha256  ./path" lines of every file on the partition's file system (mounted read-only).
std::string file_checksums(const std::string& device);
// True when the file system's own read-only check ("e2fsck -fn", "btrfs check --readonly")
// finds it clean.
bool file_system_clean(const std::string& device, const std::string& fs);

// True when one line of the log is exactly "[date time.ms] [brix-crypt] [level] message" (without
// the name field when named is false: the library's built-in logger, before ours is installed).
bool logged(const std::string& log, const std::string& level, const std::string& message, bool named = true);

}  // namespace bed
