#include "bed/bed.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bed {

// The whole output is read before pclose, so a command that writes more than a pipe holds does not
// block. A failed popen returns status -1 and no output.
Run sh(const std::string& command) {
    Run run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        run.out.append(buffer.data(), n);
    }
    const int status = pclose(pipe);
    // The status reads as a shell reports it: exit code, or 128 plus the signal (SIGKILL gives
    // 137); a status that is neither leaves -1.
    if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.status = 128 + WTERMSIG(status);
    }
    return run;
}

std::string must(const std::string& command) {
    Run run = sh(command);
    if (run.status != 0) {
        // The message holds the status, the command and its captured standard output; standard
        // error went to the console, not here.
        throw std::runtime_error("command failed (" + std::to_string(run.status) + "): " + command + "\n" + run.out);
    }
    return run.out;
}

// Each single quote becomes '\'' (close, escaped quote, reopen), so it's gives 'it'\''s'; every
// other byte, $ and line feeds included, is literal inside single quotes.
std::string quote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

std::string trim(std::string s) {
    // Only trailing line feeds and spaces go; carriage returns, tabs and leading blanks stay.
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // "a\n\nb\n" gives "a", "" and "b": the final line feed adds no empty line, and empty text
    // gives none.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes past the inserted text, so a replacement that contains from is not
    // replaced again: "x" to "xx" in "ax" gives "axx".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened yields an empty string instead of an error.
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Covers both a failed open and a failed write.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

std::string image_path(const std::string& stem) {
    static int counter = 0;
    const char* dir = std::getenv("BED_IMAGES");
    if (dir == nullptr) {
        throw std::runtime_error("not inside the test sandbox (BED_IMAGES unset)");
    }
    // The counter is per process: stem "disk" gives disk-1.img, then disk-2.img, in BED_IMAGES.
    return std::string(dir) + "/" + stem + "-" + std::to_string(++counter) + ".img";
}

namespace {

// partx adds the partitions to the kernel; the overlay on /dev may not show the nodes that
// devtmpfs makes underneath it, so each node is made here when it is missing.
void ensure_node(const std::string& name) {
    const std::string node = "/dev/" + name;
    // sysfs gives the number as "MAJOR:MINOR" with a trailing line feed.
    const std::string dev = trim(read_file("/sys/class/block/" + name + "/dev"));
    unsigned maj = 0, min = 0;
    if (std::sscanf(dev.c_str(), "%u:%u", &maj, &min) != 2) {
        throw std::runtime_error("no device number for " + name);
    }
    // A node left from an earlier partition of this loop device may carry another number.
    struct stat st;
    if (lstat(node.c_str(), &st) == 0) {
        if (S_ISBLK(st.st_mode) && st.st_rdev == makedev(maj, min)) {
            return;
        }
        unlink(node.c_str());
    }
    if (mknod(node.c_str(), S_IFBLK | 0660, makedev(maj, min)) != 0) {
        throw std::runtime_error("cannot make device node " + node);
    }
}

// The kernel keeps a loop device's partitions after it is detached, and a partition that a dying
// sandbox still holds cannot be dropped at once: retry until none is left. A sandbox dies within a
// second or two; the minute allowed holds on a loaded 2-core machine.
void drop_partitions(const std::string& loop) {
    // Drops "/dev/", so "/dev/loop3" gives "loop3".
    const std::string kernel_name = loop.substr(5);
    // 600 attempts 100 ms apart make the minute.
    for (int attempt = 0; attempt < 600; ++attempt) {
        // ls fails when the glob matches no partition directory, i.e. none is left.
        if (sh("ls -d /sys/class/block/" + kernel_name + "/" + kernel_name + "p* >/dev/null 2>&1").status != 0) {
            return;
        }
        sh("partx -d " + loop + " 2>/dev/null");
        usleep(100 * 1000);
    }
    throw std::runtime_error("stale partitions on " + loop + " cannot be dropped");
}

std::uint64_t sectors_of(const std::string& kernel_name) {
    // sysfs counts 512-byte sectors, so one MiB is 2048 of them.
    return std::stoull(read_file("/sys/class/block/" + kernel_name + "/size"));
}

void make_filesystem(const std::string& dev, const PartSpec& p) {
    std::string cmd;
    // -F and -f force the tool over old signatures; UUID and label are passed only when set, and
    // "" or any other fs leaves the partition raw.
    if (p.fs == "ext2" || p.fs == "ext3" || p.fs == "ext4") {
        cmd = "mkfs." + p.fs + " -q -F";
        if (!p.uuid.empty()) cmd += " -U " + p.uuid;
        if (!p.label.empty()) cmd += " -L " + quote(p.label);
    } else if (p.fs == "btrfs") {
        cmd = "mkfs.btrfs -q -f";
        if (!p.uuid.empty()) cmd += " -U " + p.uuid;
        if (!p.label.empty()) cmd += " -L " + quote(p.label);
    } else if (p.fs == "swap") {
        cmd = "mkswap -q";
        if (!p.uuid.empty()) cmd += " -U " + p.uuid;
        if (!p.label.empty()) cmd += " -L " + quote(p.label);
    } else {
        return;
    }
    must(cmd + " " + dev + " >/dev/null");
}

}  // namespace

Disk::Disk(const std::vector<PartSpec>& parts_in) : image(image_path("disk")), parts(parts_in) {
    // Parts of 10 and 20 MiB give a 32 MiB image.
    std::uint64_t total = 2;  // MiB: room for the GPT at both ends
    std::string table = "label: gpt\n";
    for (const auto& p : parts) {
        total += p.size_mib;
        table += "size=" + std::to_string(p.size_mib) + "MiB";
        if (!p.partuuid.empty()) table += ", uuid=" + p.partuuid;
        table += "\n";
    }
    must("truncate -s " + std::to_string(total) + "M " + quote(image));
    must("printf %s " + quote(table) + " | sfdisk -q " + quote(image) + " >/dev/null");
    // Picks a free loop device and prints its path.
    loop = trim(must("losetup -f --show " + quote(image)));
    try {
        // Drops partitions left on this loop number, so partx -a adds this image's table.
        drop_partitions(loop);
        must("partx -a " + loop);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            ensure_node(name(static_cast<int>(i + 1)));
            // Catches a partition whose kernel size differs from the table entry.
            if (sectors_of(name(static_cast<int>(i + 1))) != parts[i].size_mib * 2048) {
                throw std::runtime_error("partition " + part(static_cast<int>(i + 1)) + " has not the size of the table");
            }
        }
        for (std::size_t i = 0; i < parts.size(); ++i) {
            make_filesystem(part(static_cast<int>(i + 1)), parts[i]);
        }
    } catch (...) {
        sh("partx -d " + loop + " 2>/dev/null; losetup -d " + loop + " 2>/dev/null");
        throw;
    }
}

// No size check or mkfs: the copied image already carries both.
Disk::Disk(CopyOf copy) : image(image_path("disk-copy")), parts(copy.original.parts) {
    // --sparse=always keeps the copy's unwritten regions as holes.
    must("cp --sparse=always " + quote(copy.original.image) + " " + quote(image));
    loop = trim(must("losetup -f --show " + quote(image)));
    try {
        drop_partitions(loop);
        must("partx -a " + loop);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            ensure_node(name(static_cast<int>(i + 1)));
        }
    } catch (...) {
        sh("partx -d " + loop + " 2>/dev/null; losetup -d " + loop + " 2>/dev/null");
        throw;
    }
}

Disk::~Disk() {
    // Anything still mounted from this disk would keep the loop device busy.
    unmount_all();
    // Partitions are dropped before the detach; unmounting first keeps the device from being busy.
    sh("partx -d " + loop + " 2>/dev/null; losetup -d " + loop + " 2>/dev/null");
    // A test that makes many disks in a row keeps only the ones in use on the disk.
    unlink(image.c_str());
}

void Disk::unmount_all() const {
    // Selects mounts whose source begins "/dev/loopNp"; sort -r unmounts nested mount points
    // before their parents, and -l detaches even a busy one.
    sh("for m in $(awk '$1 ~ \"^" + loop + "p\" {print $2}' /proc/mounts | sort -r); do umount -l \"$m\"; done");
}

std::string Disk::part(int i) const {
    return loop + "p" + std::to_string(i);
}

std::string Disk::devnum(int i) const {
    return trim(read_file("/sys/class/block/" + name(i) + "/dev"));
}

void Disk::link_by_uuid(int i) const {
    // -p probes the device itself, not blkid's cache.
    const std::string uuid = trim(must("blkid -p -s UUID -o value " + part(i)));
    // The relative target ../../loopNpI resolves to /dev/loopNpI; -sfn replaces a link already
    // there.
    must("mkdir -p /dev/disk/by-uuid && ln -sfn ../../" + name(i) + " /dev/disk/by-uuid/" + uuid);
}

void Disk::link_by_partuuid(int i) const {
    const std::string partuuid = trim(must("blkid -p -s PART_ENTRY_UUID -o value " + part(i)));
    must("mkdir -p /dev/disk/by-partuuid && ln -sfn ../../" + name(i) + " /dev/disk/by-partuuid/" + partuuid);
}

LoopFile::LoopFile(const std::string& path_in, std::uint64_t size_bytes) : path(path_in) {
    must("truncate -s " + std::to_string(size_bytes) + " " + quote(path));
    loop = trim(must("losetup -f --show " + quote(path)));
}

// Only detaches; the image file stays at path.
LoopFile::~LoopFile() {
    sh("losetup -d " + loop + " 2>/dev/null");
}

std::string standin_dir() {
    const char* dir = std::getenv("BED_STANDINS");
    if (dir == nullptr) {
        throw std::runtime_error("not inside the test sandbox (BED_STANDINS unset)");
    }
    return dir;
}

namespace {

std::string write_script(const std::string& path, const std::string& script) {
    write_file(path, script);
    must("chmod 755 " + quote(path));
    return path;
}

}  // namespace

void bind_standin(const std::string& path, const std::string& script) {
    static int counter = 0;
    // Each call binds its own numbered script, so earlier bindings keep theirs.
    const std::string file = write_script(standin_dir() + "/bound-" + std::to_string(++counter), script);
    must("mount --bind " + quote(file) + " " + quote(path));
}

std::string path_standin(const std::string& name, const std::string& script) {
    const std::string dir = standin_dir() + "/path";
    must("mkdir -p " + quote(dir));
    const char* path = std::getenv("PATH");
    const std::string current = path == nullptr ? "" : path;
    if (current.rfind(dir + ":", 0) != 0) {
        setenv("PATH", (dir + ":" + current).c_str(), 1);
    }
    return write_script(dir + "/" + name, script);
}

void bind_holder(const std::string& devnum, const std::string& holder, const std::string& dm_name) {
    static int counter = 0;
    const std::string dir = standin_dir() + "/holders-" + std::to_string(++counter);
    must("mkdir -p " + quote(dir + "/" + holder + "/dm"));
    write_file(dir + "/" + holder + "/dm/name", dm_name + "\n");
    // The bind hides the device's real holders directory behind a tree of dir/holder/dm/name.
    must("mount --bind " + quote(dir) + " " + quote("/sys/dev/block/" + devnum + "/holders"));
}

std::string brix_crypt_program() {
    // Built programs live under BED_BINARY_DIR, fixed when the tests are compiled.
    return std::string(BED_BINARY_DIR) + "/crypt/brix-crypt";
}

std::string brix_askpass_program() {
    return std::string(BED_BINARY_DIR) + "/askpass/brix-askpass";
}

}  // namespace bed
