#include <gtest/gtest.h>

#include <filesystem>

#include "bed/bed.h"
#include "bed/log_capture.h"
#include "status.h"

namespace {

const std::string DIR = "/boot/brix-crypt/log";
const std::string RESULT = "/boot/brix-crypt/log/result";

struct StatusCase {
    EncryptStatus code;
    std::string bytes;
};

// The file other tools read: the code in decimal and its text, nothing more (no line feed).
const StatusCase WRITTEN[] = {
    {1, "1|processing"},
    {0, "0|none"},
    {-1, "-1|invalid encrypting config"},
    {-2, "-2|invalid decrypting config"},
    {-3, "-3|invalid device type"},
    {-4, "-4|unsupported device type"},
    {-5, "-5|failed to resize"},
    {-6, "-6|failed to initialize"},
    {-7, "-7|invalid luks status"},
};

}  // namespace

TEST(StatusFile, EachCodeGivesItsExactBytes) {
    ASSERT_FALSE(bed::exists("/boot/brix-crypt"));
    for (const StatusCase& c : WRITTEN) {
        write_encrypt_status(c.code);
        EXPECT_EQ(bed::read_file(RESULT), c.bytes) << "code " << c.code;
    }
    // A shorter text after a longer one leaves nothing of the longer.
    write_encrypt_status(0);
    EXPECT_EQ(bed::read_file(RESULT), "0|none");
}

TEST(StatusFile, OtherCodesOnlyRemoveTheOldFile) {
    for (EncryptStatus code : {-9, -8, 2}) {
        write_encrypt_status(0);
        ASSERT_TRUE(bed::exists(RESULT));
        write_encrypt_status(code);
        EXPECT_FALSE(bed::exists(RESULT)) << "code " << code;
        EXPECT_TRUE(std::filesystem::is_directory(DIR)) << "code " << code;
    }
    // On a fresh /boot the directory is made even when no file follows.
    bed::must("rm -rf /boot/brix-crypt");
    write_encrypt_status(-9);
    EXPECT_TRUE(std::filesystem::is_directory(DIR));
    EXPECT_FALSE(bed::exists(RESULT));
}

TEST(StatusFile, DirectoryNamedResultIsRemoved) {
    for (EncryptStatus code : {-9, -3}) {
        bed::must("mkdir -p " + RESULT + "/sub && echo x > " + RESULT + "/sub/file && echo y > " + RESULT + "/file");
        write_encrypt_status(code);
        if (code == -9) {
            EXPECT_FALSE(bed::exists(RESULT));
        } else {
            EXPECT_EQ(bed::read_file(RESULT), "-3|invalid device type");
        }
    }
}

TEST(StatusFile, UnwritablePlaceLeavesThingsAsTheyWereAndSaysSo) {
    // /boot/brix-crypt is a file, so the directory cannot be made: the call must come back (no
    // exception reaches the driver), change nothing, and say that the status did not land --
    // a reader would take an old "0|none" for a start that went well.
    bed::write_file("/boot/brix-crypt", "not a directory");
    bed::LogCapture log;
    write_encrypt_status(-6);
    EXPECT_EQ(bed::read_file("/boot/brix-crypt"), "not a directory");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"error: failed to write status -6 to " + RESULT});

    // The directory is there, but the file cannot be made in it (a read-only boot partition).
    bed::must("rm /boot/brix-crypt && mkdir -p " + DIR + " && mount -t tmpfs -o ro tmpfs " + DIR);
    log.clear();
    write_encrypt_status(0);
    bed::must("umount " + DIR);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"error: failed to write status 0 to " + RESULT});
}
