#pragma once
// Crashes of the encryption driver at exact points of its run, for the crash campaign. The driver
// runs as the boot runs it, but as the leader of a process group of its own, and SIGKILL strikes
// it -- with that whole group -- on entering a chosen system call of its own or of a tool that it
// runs (strace's fault injection counts the calls), or right after such a tool has ended. No kill
// waits on time: the count of a system call says where it lands. Also here: the states that a
// power cut leaves when only part of a write over the device's head landed, the reboot between
// two boots, and the file system that a started device carries.

#include <cstdint>
#include <string>
#include <vector>

#include "bed/driver_bed.h"

namespace bed {

// What a struck system call must act on to count.
enum class On {
    anything,
    device,       // the device to encrypt (the request's partition)
    fingerprint,  // the fingerprint file on the boot partition (under its own name or the one it
                  // is written under before it takes it)
};

// One kill. program: "" strikes the driver itself; else the path of a tool that the driver runs
// ("/sbin/e2fsck", "/sbin/resize2fs", "/bin/btrfs", "/sbin/cryptsetup"), struck in the first call
// of it that carries argument ("-": its first call). syscall: the system call whose count-th
// entry (among those that act on `on`) is struck, so that call never runs; "" (tools only): the
// tool runs to its end and the kill follows at once.
struct Kill {
    const char* program;
    const char* argument;
    const char* syscall;
    int count;
    On on;
};

// Exit status of a run that SIGKILL ended.
inline constexpr int KILLED = 128 + 9;

// Runs the driver from the disk's boot with the kill armed. The run's status is KILLED when the
// kill struck; an armed kill that never struck is disarmed afterwards.
DriverRun run_killed(const DriverDisk& disk, const Kill& kill);

// Puts the moved head's bytes [begin, end) back at the same place in the device's head; a start
// keeps them in the device's last 16 MiB. Made directly on the device, this is what a power cut
// leaves of a 16 MiB write over the head: during cryptsetup's LUKS2 header write, the ranges that
// the write never reached; during the roll-back's copy, the range that it did reach.
void restore_moved_head(const std::string& device, std::uint64_t begin, std::uint64_t end);

// What a power cut leaves of the LUKS2 header write when only the pages that hold file data landed
// (in any order, as a volatile write cache may put them): the moved head back in front, except the
// 4 KiB pages whose content is a piece of a file, which hold the header's bytes. The file system's
// own structures, its superblock included, are then whole; some files' contents are not.
void tear_header_over_file_data(const std::string& device);

// What a power cut leaves when cryptsetup's two writes (the moved head at the device's end, then
// the LUKS2 header over its start) land without a flush between them: the header's pages over file
// data landed (as tear_header_over_file_data leaves them), and of the moved head everything but
// the page that holds the file system's superblock (fs: "ext4" or "btrfs"), which holds zeros as
// the device's end did before the start. Every original byte is still on the device: the offset of
// that page in the head is returned, where the head still holds it.
std::uint64_t tear_header_and_lose_moved_superblock(const std::string& device, const std::string& fs);

// The MD5 of the device's first 32 MiB as they were before the start, put together from what the
// device holds now: its moved head, with the pages at the given offsets taken from the head in
// place, then the device from 16 MiB on. It equals the saved fingerprint exactly when every
// original byte is still there.
std::string md5_of_head_put_together(const std::string& device, const std::vector<std::uint64_t>& pages_in_place);

// The system using the file system between two boots: mounted, a file written, unmounted. With
// crash, the machine is cut off right after the file was synced: the device then holds what was
// on the disk at that moment, so a journal needs its replay. The checksums of the files (as
// file_checksums gives them) that the file system holds from then on.
std::string use_file_system(const std::string& device, bool crash);

// What the rest of a boot does after brix-crypt: the root file system is mounted (a journal is
// replayed) and unmounted again at shutdown.
void boot_the_system(const std::string& device);

// What a reboot clears before the next boot: the mounts of the disk's partitions, device-mapper
// views, the blkid cache in /run and the agent's state files in /tmp.
void reboot(const DriverDisk& disk);

// The file system that a started device carries -- its last 16 MiB in front of the rest, as the
// roll-back would put it back -- as a read-only device-mapper view that lives as long as this.
class CarriedFileSystem {
public:
    explicit CarriedFileSystem(const std::string& device);
    ~CarriedFileSystem();
    CarriedFileSystem(const CarriedFileSystem&) = delete;
    CarriedFileSystem& operator=(const CarriedFileSystem&) = delete;

    std::string node;  // "/dev/mapper/NAME"
};

}  // namespace bed
