#include "bed/crash.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "durable_file.h"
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

std::vector<std::string> struck_paths(const DriverDisk& disk, On on) {
    const std::string fingerprint = "/boot/" + DriverDisk::fingerprint_file();
    switch (on) {
        case On::device:
            return {disk.target()};
        case On::fingerprint:
            return {fingerprint, replacement_path(fingerprint)};
        case On::anything:
            break;
    }
    return {};
}

std::uint64_t device_size(const std::string& device) {
    return std::stoull(trim(must("blockdev --getsize64 " + quote(device))));
}

}  // namespace

DriverRun run_killed(const DriverDisk& disk, const Kill& kill) {
    bind_crash_tools();
    const std::vector<std::string> paths = struck_paths(disk, kill.on);
    const std::string syscall = kill.syscall;
    const std::string count = std::to_string(kill.count);
    // The driver leads a process group of its own, which a kill inside a tool takes down whole.
    std::string prefix = "setsid";
    if (std::string(kill.program).empty()) {
        // Traced without -f: only the driver's own calls count, not those of the tools it runs.
        prefix += " strace -qq -o /dev/null";
        for (const std::string& path : paths) {
            prefix += " -P " + quote(path);
        }
        prefix += " -e trace=" + syscall + " -e inject=" + syscall + ":signal=KILL:when=" + count + " --";
    } else {
        if (paths.size() > 1) {
            throw std::runtime_error("a tool is struck on one path at most");
        }
        write_file(armed_dir() + "/" + base_name(kill.program),
                   std::string(kill.argument) + " " + (syscall.empty() ? "-" : syscall) + " " + count + " " +
                       (paths.empty() ? "-" : paths.front()) + "\n");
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

namespace {

constexpr std::size_t PAGE = 4096;
// The page of a btrfs head that holds its primary superblock.
constexpr std::uint64_t BTRFS_SUPERBLOCK_PAGE = 65536;

std::string read_range(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(length, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes;
}

// Every 4 KiB piece of every file below dir, the last one padded with zeros as on the disk.
std::set<std::string> file_pages(const std::string& dir) {
    std::set<std::string> pages;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::size_t at = 0; at < content.size(); at += PAGE) {
            std::string page = content.substr(at, PAGE);
            page.resize(PAGE, '\0');
            pages.insert(page);
        }
    }
    return pages;
}

}  // namespace

void tear_header_over_file_data(const std::string& device) {
    const std::uint64_t moved_head = device_size(device) - FS_HEADER_SIZE;
    const std::string header = read_range(device, 0, FS_HEADER_SIZE);
    const std::string original = read_range(device, moved_head, FS_HEADER_SIZE);
    std::set<std::string> pages;
    {
        const CarriedFileSystem carried(device);
        const std::string dir = fresh_mount_dir("carried");
        must("mount -o ro " + quote(carried.node) + " " + dir);
        pages = file_pages(dir);
        must("umount " + dir);
    }
    const std::string zeros(PAGE, '\0');
    std::string torn = original;
    int landed = 0;
    for (std::size_t at = 0; at < original.size(); at += PAGE) {
        const std::string page = original.substr(at, PAGE);
        if (page != zeros && pages.count(page) != 0) {
            torn.replace(at, PAGE, header, at, PAGE);
            ++landed;
        }
    }
    if (landed == 0) {
        throw std::runtime_error("no file data in the head of " + device + ": nothing to tear");
    }
    std::fstream out(device, std::ios::in | std::ios::out | std::ios::binary);
    out.write(torn.data(), static_cast<std::streamsize>(torn.size()));
    out.flush();
    if (!out) {
        throw std::runtime_error("cannot write " + device);
    }
    must("sync");
}

std::uint64_t tear_header_and_lose_moved_superblock(const std::string& device, const std::string& fs) {
    tear_header_over_file_data(device);
    const std::uint64_t page = fs == "btrfs" ? BTRFS_SUPERBLOCK_PAGE : 0;
    const std::uint64_t moved_head = device_size(device) - FS_HEADER_SIZE;
    must("dd if=/dev/zero of=" + quote(device) + " bs=4096 count=1 oflag=seek_bytes seek=" +
         std::to_string(moved_head + page) + " conv=notrunc,fsync status=none");
    return page;
}

std::string md5_of_head_put_together(const std::string& device, const std::vector<std::uint64_t>& pages_in_place) {
    const std::uint64_t moved_head = device_size(device) - FS_HEADER_SIZE;
    std::string head = read_range(device, moved_head, FS_HEADER_SIZE);
    for (const std::uint64_t page : pages_in_place) {
        head.replace(page, PAGE, read_range(device, page, PAGE));
    }
    const std::string image = image_path("put-together");
    write_file(image, head + read_range(device, FS_HEADER_SIZE, FS_HEADER_SIZE));
    const std::string md5 = trim(must("md5sum < " + quote(image) + " | cut -c1-32"));
    must("rm " + quote(image));
    return md5;
}

namespace {

// True when the file system in path (a device or an image) waits for a replay by its next mount:
// ext's journal, or btrfs's log of the writes that fsync put on the disk since the last
// transaction.
bool replay_waiting(const std::string& path) {
    return sh("dumpe2fs -h " + quote(path) + " 2>/dev/null | grep -q '^Filesystem features:.* needs_recovery' || " +
              "btrfs inspect-internal dump-super " + quote(path) +
              " 2>/dev/null | grep -Eq '^log_root[[:space:]]+[1-9]'")
               .status == 0;
}

}  // namespace

std::string use_file_system(const std::string& device, bool crash) {
    static int uses = 0;
    const std::string dir = fresh_mount_dir("use");
    // No periodic commit while it is used (ext4 commits every 5 s, btrfs every 30 s).
    must("mount -o commit=300 " + quote(device) + " " + dir);
    const std::string disk_state = image_path("crash-state");
    bool used = true;
    // A transaction that btrfs commits on its own between the fsync and the read takes the log
    // away again: then one more file is written, a few times at most.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // conv=fsync: the file is on the disk, through the journal or log, before the crash;
        // nothing else is synced, so the rest may still wait for its place.
        used = used && sh("head -c 64K /dev/urandom | dd of=" + dir + "/home/user/written-in-use-" +
                          std::to_string(++uses) + " conv=fsync status=none")
                               .status == 0;
        if (!crash) {
            break;
        }
        // Read past the page cache: what the disk holds while the file system is still mounted.
        must("dd if=" + quote(device) + " of=" + quote(disk_state) + " bs=1M iflag=direct status=none");
        if (replay_waiting(disk_state)) {
            break;
        }
    }
    const Run sums = checksums_below(dir);
    must("umount " + dir);
    if (crash) {
        must("dd if=" + quote(disk_state) + " of=" + quote(device) + " bs=1M conv=fsync status=none && rm " +
             quote(disk_state));
        if (!replay_waiting(device)) {
            throw std::runtime_error("the crash after use left nothing to replay on " + device);
        }
    }
    if (!used || sums.status != 0) {
        throw std::runtime_error("cannot use the file system on " + device);
    }
    return sums.out;
}

void boot_the_system(const std::string& device) {
    // A root file system that does not mount leaves the boot at that: nothing more happens.
    const std::string dir = fresh_mount_dir("root");
    sh("mount " + quote(device) + " " + dir + " 2>/dev/null && umount " + dir);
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
