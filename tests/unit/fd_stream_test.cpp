#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fd_stream.h"
#include "process.h"

namespace {

// A file of the test's own in the working directory (the build tree), removed afterwards.
class InputFileTest : public testing::Test {
protected:
    void SetUp() override {
        path_ = "fd_stream_test." + std::to_string(getpid());
        dir_ = path_ + ".d";
    }
    void TearDown() override {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    void write(const std::string& content) const {
        std::ofstream(path_, std::ios::binary) << content;
    }
    std::string path_;
    std::string dir_;
};

// Lines come through as std::getline gives them from a std::ifstream: a zero byte and a carriage
// return belong to their line, a last line without a line feed counts, and a whole read of a
// file larger than one block is byte for byte.
TEST_F(InputFileTest, ReadsWhatTheFileHolds) {
    const std::string lines("first\r\nwith\0zero\nlast", 21);
    write(lines);
    InputFile in(path_);
    ASSERT_TRUE(in);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(in, line)) {
        got.push_back(line);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first\r", std::string("with\0zero", 9), "last"}));
    EXPECT_FALSE(in.bad());

    std::string big(20000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7);
    }
    write(big);
    InputFile whole(path_);
    std::string read(big.size() + 1, 'x');
    whole.read(read.data(), static_cast<std::streamsize>(read.size()));
    EXPECT_EQ(whole.gcount(), static_cast<std::streamsize>(big.size()));
    EXPECT_EQ(read.substr(0, big.size()), big);
}

// A file that cannot be opened fails the stream at once; one that opens but cannot be read (a
// directory) fails it with badbit, as std::ifstream does, and not as an empty file would.
TEST_F(InputFileTest, OpenAndReadFailuresFailTheStream) {
    InputFile missing(path_ + ".missing");
    EXPECT_TRUE(missing.fail());
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    InputFile directory(dir_);
    ASSERT_TRUE(directory);
    std::string line;
    EXPECT_FALSE(std::getline(directory, line));
    EXPECT_TRUE(directory.bad());
}

// A child started while the file is open does not inherit its descriptor.
TEST_F(InputFileTest, ChildrenDoNotInheritTheDescriptor) {
    write("content\n");
    InputFile in(path_);
    ASSERT_TRUE(in);
    const ChildResult listing =
        run_child({"/bin/sh", {"-c", "ls -l /proc/self/fd/"}, std::nullopt, ChildOutput::capture});
    ASSERT_TRUE(listing.succeeded());
    EXPECT_EQ(listing.output.find(path_), std::string::npos) << listing.output;
}

}  // namespace
