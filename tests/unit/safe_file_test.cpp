/*
 * These tests check read_first_line_bounded against each kind of thing that can stand at a path.
 * Each case is built by a shell command in a fresh directory, then the file "f" is read and its
 * status and text are compared. The first line is read when it fits within max_line bytes, with or
 * without a newline. Missing files and dangling links that are followed are absent. Longer lines,
 * directories, FIFOs, endless devices and links under the refuse policy are unusable, and they
 * come back with empty text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "safe_file.h"

namespace {

// What stands at the path before the read, made in a directory of the test's own.
struct ReadCase {
    const char* what;
    std::string setup;  // a shell command run in the directory; the path read is "f"
    // With 8, "12345678" is read and "123456789" is unusable, whether or not a newline follows.
    std::size_t max_line;
    // Under refuse, any link at "f" is unusable, even a dangling one that would otherwise be
    // absent.
    LinkPolicy links;
    FirstLineStatus status;
    std::string text;
};

const ReadCase READ_CASES[] = {
    {"a line and more", "printf 'abc\\nrest\\n' > f", 8, LinkPolicy::refuse, FirstLineStatus::read, "abc"},
    {"no newline", "printf 'abc' > f", 8, LinkPolicy::refuse, FirstLineStatus::read, "abc"},
    {"empty file", ": > f", 8, LinkPolicy::refuse, FirstLineStatus::read, ""},
    {"line of the bound", "printf '12345678\\nx' > f", 8, LinkPolicy::refuse, FirstLineStatus::read, "12345678"},
    {"bound without newline", "printf '12345678' > f", 8, LinkPolicy::refuse, FirstLineStatus::read, "12345678"},
    {"line past the bound", "printf '123456789\\n' > f", 8, LinkPolicy::refuse, FirstLineStatus::unusable, ""},
    {"bytes past the bound", "printf '123456789' > f", 8, LinkPolicy::refuse, FirstLineStatus::unusable, ""},
    {"nothing there", "", 8, LinkPolicy::refuse, FirstLineStatus::absent, ""},
    {"directory", "mkdir f", 8, LinkPolicy::refuse, FirstLineStatus::unusable, ""},
    {"FIFO without writer", "mkfifo f", 8, LinkPolicy::follow, FirstLineStatus::unusable, ""},
    {"link refused", "printf 'abc\\n' > g && ln -s g f", 8, LinkPolicy::refuse, FirstLineStatus::unusable, ""},
    {"link followed", "printf 'abc\\n' > g && ln -s g f", 8, LinkPolicy::follow, FirstLineStatus::read, "abc"},
    {"dangling link followed", "ln -s g f", 8, LinkPolicy::follow, FirstLineStatus::absent, ""},
    {"dangling link refused", "ln -s g f", 8, LinkPolicy::refuse, FirstLineStatus::unusable, ""},
    {"link to an endless device", "ln -s /dev/zero f", 8, LinkPolicy::follow, FirstLineStatus::unusable, ""},
    {"link to a FIFO", "mkfifo g && ln -s g f", 8, LinkPolicy::follow, FirstLineStatus::unusable, ""},
    {"huge file", "head -c 20000000 /dev/zero > f", 32, LinkPolicy::refuse, FirstLineStatus::unusable, ""},
};

TEST(ReadFirstLineBounded, WhatStandsAtThePath) {
    // In the working directory (the build tree), as every unit test keeps to it.
    char dir_template[] = "safe_file_test.XXXXXX";
    // mkdtemp fills in the X's of the template in place, and the current directory is put in front
    // to make the path absolute.
    const std::string dir = std::filesystem::current_path().string() + "/" + mkdtemp(dir_template);
    for (const ReadCase& c : READ_CASES) {
        SCOPED_TRACE(c.what);
        // Entries left by the previous case are removed first. An empty setup becomes ":" so the
        // braces still hold a command.
        ASSERT_EQ(std::system(("cd " + dir + " && rm -rf f g && { " + (c.setup.empty() ? ":" : c.setup) + "; }").c_str()),
                  0);
        const FirstLine line = read_first_line_bounded(dir + "/f", c.max_line, c.links);
        EXPECT_EQ(line.status, c.status);
        EXPECT_EQ(line.text, c.text);
    }
    // The whole directory is removed once all cases have run.
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
