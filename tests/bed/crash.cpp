#include "bed/crash.h"

#include "encrypt_backup.h"
#include "state_files.h"

namespace bed {

namespace {

// The tools that a kill can strike inside; bed/crash-tool is bound over each.
constexpr const char* STRUCK_TOOLS[] = {"/sbin/e2fsck", "/sbin/resize2fs", "/bin/btrfs", "/sbin/cryptsetup"};
constexpr const char* CARRIED_VIEW = "crash-carried";
constexpr std::uint64_t SECTOR = 512;

std::string real_dir() {
    return standin_dir() + "/crash-real";
}

std::string armed_dir() {
    return standin_dir() + "/crash-armed";
}

std::string base_name(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Once per sandbox: the real tools are copied away first, since their paths show the wrapper
// once it is bound.
void bind_crash_tools() {
    static bool bound = false;
    if (bound) {
        return;
    }
    must("mkdir -p " + quote(real_dir()) + " " + quote(armed_dir()));
    for (const char* tool : STRUCK_TOOLS) {
        must("cp " + quote(tool) + " " + quote(real_dir() + "/" + base_name(tool)));
    }
    for (const char* tool : STRUCK_TOOLS) {
        must("mount --bind " + quote(std::string(BED_DIR) + "/crash-tool") + " " + quote(tool));
    }
    bound = true;
}

std::string struck_path(const DriverDisk& disk, On on) {
    switch (on) {
        case On::device:
            return disk.target();
        case On::fingerprint:
            return "/boot/" + DriverDisk::fingerprint_file();
        case On::anything:
            break;
    }
    return "";
}

std::uint64_t device_size(const std::string& device) {
    return std::stoull(trim(must("blockdev --getsize64 " + quote(device))));
}

}  // namespace

DriverRun run_killed(const DriverDisk& disk, const Kill& kill) {
    bind_crash_tools();
    const std::string path = struck_path(disk, kill.on);
    const std::string syscall = kill.syscall;
    const std::string count = std::to_string(kill.count);
    // The driver leads a process group of its own, which a kill inside a tool takes down whole.
    std::string prefix = "setsid";
    if (std::string(kill.program).empty()) {
        // Traced without -f: only the driver's own calls count, not those of the tools it runs.
        prefix += " strace -qq -o /dev/null" + (path.empty() ? "" : " -P " + quote(path)) + " -e trace=" + syscall +
                  " -e inject=" + syscall + ":signal=KILL:when=" + count + " --";
    } else {
        write_file(armed_dir() + "/" + base_name(kill.program),
                   std::string(kill.argument) + " " + (syscall.empty() ? "-" : syscall) + " " + count + " " +
                       (path.empty() ? "-" : path) + "\n");
    }
    DriverRun run = disk.run_through(prefix);
    must("rm -f " + quote(armed_dir()) + "/*");
    return run;
}

void restore_moved_head(const std::string& device, std::uint64_t begin, std::uint64_t end) {
    const std::uint64_t moved_head = device_size(device) - FS_HEADER_SIZE;
    must("dd if=" + quote(device) + " of=" + quote(device) + " bs=64K iflag=skip_bytes,count_bytes oflag=seek_bytes skip=" +
         std::to_string(moved_head + begin) + " seek=" + std::to_string(begin) + " count=" +
         std::to_string(end - begin) + " conv=notrunc,fsync status=none");
}

void reboot(const DriverDisk& disk) {
    disk.disk.unmount_all();
    sh("for view in /dev/mapper/*; do if [ -L \"$view\" ]; then /sbin/dmsetup remove \"${view##*/}\"; fi; done");
    sh("rm -rf /run/blkid " + std::string(CRYPT_MODE_FILE) + " " + TRIES_CACHE_FILE + " " + PASSWORD_CACHE_FILE);
}

CarriedFileSystem::CarriedFileSystem(const std::string& device) : node(std::string("/dev/mapper/") + CARRIED_VIEW) {
    // The same two lines as the roll-back's own view: the moved head, then the device from 16 MiB.
    const std::uint64_t rest = (device_size(device) - FS_HEADER_SIZE) / SECTOR;
    const std::string head = std::to_string(LUKS2_HEADER_SECTORS);
    const std::string table = image_path("carried-table");
    write_file(table, "0 " + head + " linear " + device + " " + std::to_string(rest) + "\n" + head + " " +
                          std::to_string(rest) + " linear " + device + " " + head + "\n");
    must("/sbin/dmsetup create " + std::string(CARRIED_VIEW) + " " + quote(table));
}

CarriedFileSystem::~CarriedFileSystem() {
    sh(std::string("/sbin/dmsetup remove ") + CARRIED_VIEW);
}

}  // namespace bed
