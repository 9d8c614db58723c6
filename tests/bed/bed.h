#pragma once
// The test bed: small helpers for system tests that run inside tests/bed/sandbox.
// Commands here go through /bin/sh on purpose: they are the test's own fixed command lines.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bed {

struct Run {
    int status = -1;     // exit status, or 128+signal
    std::string out;     // standard output
};

// Runs a shell command line, capturing standard output (standard error passes through).
Run sh(const std::string& command);
// Like sh(), but throws std::runtime_error (a failed test) when the command does not exit 0.
std::string must(const std::string& command);
// Quotes a text for a shell command line.
std::string quote(const std::string& text);

// s without its trailing line feeds and blanks (a command's one-line output).
std::string trim(std::string s);
// The lines of text, without their line feeds.
std::vector<std::string> split_lines(const std::string& text);
// text with every occurrence of from replaced by to (for fixtures written with placeholders).
std::string replace_all(std::string text, const std::string& from, const std::string& to);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool exists(const std::string& path);

// True under CI, where a missing capability must fail the test instead of skipping it.
bool in_ci();

// One partition of a test disk.
struct PartSpec {
    std::uint64_t size_mib = 0;
    std::string fs;         // "", "ext2", "ext3", "ext4", "btrfs", "swap"
    std::string uuid;       // file-system UUID ("" = let mkfs choose)
    std::string partuuid;   // GPT partition UUID ("" = let sfdisk choose)
    std::string label;      // file-system label ("" = none)
};

// A GPT disk image on a loop device, split into partitions with partx (this kernel parses no
// partition table itself). Detached, and its image removed, in the destructor; the sandbox does both
// too if the test dies before.
class Disk {
public:
    explicit Disk(const std::vector<PartSpec>& parts);
    // A copy of another disk's image as it is at this moment, on a loop device of its own, with the
    // same partitions (same UUIDs and PARTUUIDs). Read from the image file, it holds what the
    // other disk's loop device has written, and nothing that still waits in a page cache above
    // it: what a power cut at this moment leaves, or a clone of the disk.
    struct CopyOf {
        const Disk& original;
    };
    explicit Disk(CopyOf copy);
    ~Disk();
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;

    // "/dev/loopNpI" for partition i (1-based).
    std::string part(int i) const;
    // "MAJOR:MINOR" of partition i.
    std::string devnum(int i) const;
    // Kernel name of partition i ("loopNpI").
    std::string name(int i) const { return part(i).substr(5); }
    // Unmounts whatever is mounted from the disk's partitions.
    void unmount_all() const;
    // Makes the udev links that no udev makes here.
    void link_by_uuid(int i) const;
    void link_by_partuuid(int i) const;

    std::string image;
    std::string loop;  // "/dev/loopN"
    std::vector<PartSpec> parts;
};

// A plain image file (no partition table) attached to a loop device of its own.
class LoopFile {
public:
    LoopFile(const std::string& path, std::uint64_t size_bytes);
    ~LoopFile();
    LoopFile(const LoopFile&) = delete;
    LoopFile& operator=(const LoopFile&) = delete;
    std::string path;
    std::string loop;
};

// A fresh path for an image file in this sandbox's image directory.
std::string image_path(const std::string& stem);

// The sandbox's directory for stand-ins and their files.
std::string standin_dir();

// Writes an executable script and binds it over path (a program path such as "/sbin/e2fsck"),
// for the rest of the sandbox's life. /sbin and /bin are links into /usr here, so the /usr path
// shows the stand-in too: a stand-in that needs the real program copies it away first.
void bind_standin(const std::string& path, const std::string& script);

// Writes an executable script called name into a directory that is put first on PATH (of this
// process and so of every child it starts). Returns the script's path.
std::string path_standin(const std::string& name, const std::string& script);

// Makes /sys/dev/block/<devnum>/holders show one holder named holder whose "dm/name" is
// dm_name, the way the kernel shows a device-mapper volume that holds the device.
void bind_holder(const std::string& devnum, const std::string& holder, const std::string& dm_name);

// Paths of the two programs, as built.
std::string brix_crypt_program();
std::string brix_askpass_program();

}  // namespace bed

// Skips the test outside CI, fails it under CI.
#define BED_REQUIRE(condition, why)                            \
    do {                                                       \
        if (!(condition)) {                                    \
            if (bed::in_ci()) {                                \
                FAIL() << "test bed: " << (why);               \
            } else {                                           \
                GTEST_SKIP() << "test bed: " << (why);         \
            }                                                  \
        }                                                      \
    } while (0)
