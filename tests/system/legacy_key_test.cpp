#include <gtest/gtest.h>

#include "bed/bed.h"
#include "bed/tpm.h"
#include "legacy_key.h"

namespace {

// The PIN of legacy SM4 data, as the build setting gives it.
const std::string SM4_PIN = LEGACY_SM4_PASSWORD_VALUE;

// Stand-ins for the seven tools, recording their calls; the decryption prints decrypted_output.
void stand_in_tools(bed::ToolPath& tools, const std::string& decrypted_output) {
    for (const auto& tool : bed::UNSEAL_TOOLS) {
        tools.recorder(tool, tool == "tpm2_encryptdecrypt" ? decrypted_output : "");
    }
}

struct PlainCase {
    const char* what;
    std::string disk_key;  // content of "disk.key"
    std::string key;
};

// "disk.key" settles the matter by its first line, even an empty one, and nothing is logged.
TEST(LegacyKey, PlainKeyIsTheFirstLine) {
    const PlainCase cases[] = {
        {"key and more lines", "plain-key\nsecond line\n", "plain-key"},
        {"carriage return kept", "plain-key\r\n", "plain-key\r"},
        {"no line feed", "plain-key", "plain-key"},
        {"empty first line", "\nplain-key\n", ""},
        {"empty file", "", ""},
        {"longest key", std::string(4096, 'k') + "\nsecond line\n", std::string(4096, 'k')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = bed::fresh_legacy_dir();
        bed::write_file(dir + "disk.key", c.disk_key);
        // A TPM road that would answer if it were taken.
        bed::write_file(dir + "cipher.out", "x");
        bed::write_file(dir + "tpm2_algs.txt", "aes:1\n");
        bed::write_file(dir + "tpm2_pcr_banks.txt", "sha256:1\n");
        bed::ToolPath tools;
        stand_in_tools(tools, "tpm-key\n");
        bed::LogCapture log;
        EXPECT_EQ(read_legacy_disk_key("/dev/sda2"), c.key);
        EXPECT_TRUE(tools.calls().empty());
        EXPECT_TRUE(log.messages().empty());
    }
}

// A "disk.key" that is no regular file, or whose first line is longer than any key (4096 bytes),
// gives no key, and the log names it; the TPM road is not taken instead.
TEST(LegacyKey, UnreadableDiskKeyGivesNone) {
    struct Case {
        const char* what;
        std::string make;  // shell text that makes the entry at $KEY
    };
    const Case cases[] = {
        {"a directory", "mkdir \"$KEY\""},
        {"a FIFO", "mkfifo \"$KEY\""},
        {"a first line over 4096 bytes", "head -c 4097 /dev/zero | tr '\\0' k > \"$KEY\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = bed::fresh_legacy_dir();
        bed::must("KEY=" + bed::quote(dir + "disk.key") + "; " + c.make);
        bed::write_file(dir + "cipher.out", "x");
        bed::write_file(dir + "tpm2_algs.txt", "aes:1\n");
        bed::write_file(dir + "tpm2_pcr_banks.txt", "sha256:1\n");
        bed::ToolPath tools;
        stand_in_tools(tools, "tpm-key\n");
        bed::LogCapture log;
        EXPECT_EQ(read_legacy_disk_key("/dev/sda2"), "");
        EXPECT_EQ(log.messages(), std::vector<std::string>{"error: failed to read disk.key"});
        EXPECT_TRUE(tools.calls().empty());
    }
}

struct BrokenCase {
    const char* what;
    const char* algs;   // content of "tpm2_algs.txt"; nullptr: no file; "/": a directory
    const char* banks;  // the same for "tpm2_pcr_banks.txt"
    const char* message;
};

// Every way the two algorithm files can fail ends the road with its own error line, before any
// tool runs.
TEST(LegacyKey, BrokenAlgorithmFilesAreNamed) {
    // A list marks its algorithm anywhere in the line, but no list is longer than 512 bytes.
    const std::string over_bound = "aes:1;sha256:1;" + std::string(498, 'x');
    const BrokenCase cases[] = {
        {"no algorithm file", nullptr, "sha256:1\n", "error: failed to read tpm2_algs.txt"},
        {"algorithm file unreadable", "/", "sha256:1\n", "error: failed to read tpm2_algs.txt"},
        {"empty algorithm file", "", "sha256:1\n", "error: empty tpm2_alg"},
        {"empty first algorithm field", ";aes:0\n", "sha256:1\n", "error: empty tpm2_alg"},
        {"no bank file", "aes:1\n", nullptr, "error: failed to read tpm2_pcr_banks.txt"},
        {"bank file unreadable", "sm4:1\n", "/", "error: failed to read tpm2_pcr_banks.txt"},
        {"empty bank file", "aes:1\n", "", "error: empty primary_hash_alg"},
        {"empty first bank field", "aes:1\n", "\nsha256:1\n", "error: empty primary_hash_alg"},
        {"algorithm line over 512 bytes", over_bound.c_str(), "sha256:1\n", "error: failed to read tpm2_algs.txt"},
        {"bank line over 512 bytes", "aes:1\n", over_bound.c_str(), "error: failed to read tpm2_pcr_banks.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = bed::fresh_legacy_dir();
        bed::write_file(dir + "cipher.out", "x");
        for (const auto& [file, content] : {std::pair{"tpm2_algs.txt", c.algs}, {"tpm2_pcr_banks.txt", c.banks}}) {
            if (content == nullptr) {
                continue;
            }
            if (std::string(content) == "/") {
                bed::must("mkdir " + dir + file);
            } else {
                bed::write_file(dir + file, content);
            }
        }
        bed::ToolPath tools;
        stand_in_tools(tools, "tpm-key\n");
        bed::LogCapture log;
        EXPECT_EQ(read_legacy_disk_key("/dev/sda2"), "");
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
        EXPECT_TRUE(tools.calls().empty());
    }
}

TEST(LegacyKey, NoKeyAndNoCiphertextIsSilent) {
    const std::string dir = bed::fresh_legacy_dir();
    bed::write_file(dir + "tpm2_algs.txt", "aes:1\n");
    bed::write_file(dir + "tpm2_pcr_banks.txt", "sha256:1\n");
    bed::ToolPath tools;
    stand_in_tools(tools, "tpm-key\n");
    bed::LogCapture log;
    EXPECT_EQ(read_legacy_disk_key("/dev/sda2"), "");
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(tools.calls().empty());
}

struct RoadCase {
    const char* what;
    const char* algs;
    const char* banks;
    const char* primary_key_alg;
    const char* bank;
    std::string authorisation;
};

// The algorithm and bank lines choose the primary key, the bank and the PIN; the software TPM has
// no SM4, so the SM4 road is checked by the arguments that reach the tools.
TEST(LegacyKey, AlgorithmLinesChooseTheUnsealArguments) {
    const RoadCase cases[] = {
        {"SM4 marked", "aes:0;sm4:1\n", "sha256:0;sm3_256:1\n", "sm4", "sm3_256",
         "session:/tmp/session.dat+" + SM4_PIN},
        {"AES wins over SM4, sha256 over sm3_256", "sm4:1;aes:1\n", "sm3_256:1;sha256:1\n", "rsa", "sha256",
         "session:/tmp/session.dat"},
        {"nothing marked: the first fields go on", "tdes;sm4:0\n", "sha384:0;sha256:0\n", "rsa", "sha384:0",
         "session:/tmp/session.dat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = bed::fresh_legacy_dir();
        bed::write_file(dir + "cipher.out", "x");
        bed::write_file(dir + "tpm2_algs.txt", c.algs);
        bed::write_file(dir + "tpm2_pcr_banks.txt", c.banks);
        bed::ToolPath tools;
        stand_in_tools(tools, "legacy-key\r\nnext\n");
        bed::LogCapture log;
        EXPECT_EQ(read_legacy_disk_key("/dev/sda2"), "legacy-key\r");
        const std::string bank = c.bank;
        const std::vector<std::string> calls{
            "tpm2_startauthsession [--policy-session] [-S] [/tmp/session.dat]",
            "tpm2_policypcr [-S] [/tmp/session.dat] [-l] [" + bank + ":23]",
            "tpm2_policypassword [-S] [/tmp/session.dat] [-L] [/tmp/policy.dat]",
            "tpm2_createprimary [-C] [o] [-g] [" + bank + "] [-G] [" + c.primary_key_alg + "] [-c] [/tmp/primary.ctx]",
            "tpm2_load [-C] [/tmp/primary.ctx] [-u] [" + dir + "key.pub] [-r] [" + dir +
                "key.priv] [-n] [/tmp/key.name] [-c] [/tmp/key.ctx]",
            "tpm2_encryptdecrypt [-Q] [--iv] [" + dir + "iv.bin] [-c] [/tmp/key.ctx] [-d] [" + dir +
                "cipher.out] [-p] [" + c.authorisation + "]",
            "tpm2_flushcontext [/tmp/session.dat]",
        };
        EXPECT_EQ(tools.calls(), calls);
        EXPECT_FALSE(log.mentions(SM4_PIN));
        EXPECT_FALSE(log.mentions("legacy-key"));
    }
}

TEST(LegacyKey, FailedUnsealGivesNone) {
    const std::string dir = bed::fresh_legacy_dir();
    bed::write_file(dir + "cipher.out", "x");
    bed::write_file(dir + "tpm2_algs.txt", "aes:1\n");
    bed::write_file(dir + "tpm2_pcr_banks.txt", "sha256:1\n");
    bed::ToolPath tools;
    stand_in_tools(tools, "");
    tools.script("tpm2_encryptdecrypt", "#!/bin/sh\nprintf 'half-key\\n'\nexit 1\n");
    bed::LogCapture log;
    EXPECT_EQ(read_legacy_disk_key("/dev/sda2"), "");
    // The road ends at the failed decryption, and what that printed never reaches the log.
    const std::vector<std::string> lines = log.messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "info: tpm2_encryptdecrypt") << bed::joined(lines);
    EXPECT_FALSE(log.mentions("half-key"));
}

struct AesCase {
    const char* what;
    const char* algs;
    const char* banks;
    bool opens;
};

// The AES road on the software TPM: a key sealed under PCR 23 with the legacy policy (both session
// algorithms empty, so with the password policy) comes back for every volume that asks.
TEST(LegacyKey, AesRoadUnsealsOnTheTpm) {
    bed::SoftTpm tpm;
    BED_REQUIRE(tpm.up(), tpm.failure());
    const std::string dir = bed::fresh_legacy_dir();
    const std::string key = "legacy AES key";
    bed::seal_passphrase({key + "\nignored line\n", "rsa", "sha256", "23", "sha256", "", "", ""}, dir);

    const AesCase cases[] = {
        {"AES and sha256 marked", "aes:1;sm4:0\n", "sha256:1;sm3_256:0\n", true},
        {"both marked in each line", "sm4:1;aes:1\n", "sm3_256:1;sha256:1\n", true},
        {"nothing marked, plain names", "aes\n", "sha256\n", true},
        {"bank carries its unmarked flag", "aes:1\n", "sha256:0;sm3_256:0\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bed::write_file(dir + "tpm2_algs.txt", c.algs);
        bed::write_file(dir + "tpm2_pcr_banks.txt", c.banks);
        bed::LogCapture log;
        bed::StdoutCapture out;
        const std::string first = read_legacy_disk_key("/dev/sda2");
        const std::string second = read_legacy_disk_key("/dev/vdb1");
        EXPECT_EQ(out.take(), "");
        EXPECT_EQ(first, c.opens ? key : "");
        EXPECT_EQ(second, first);
        EXPECT_FALSE(log.mentions(key));
    }

    bed::write_file(dir + "tpm2_algs.txt", "aes:1\n");
    bed::write_file(dir + "tpm2_pcr_banks.txt", "sha256:1\n");
    bed::extend_pcr(23);
    bed::LogCapture log;
    EXPECT_EQ(read_legacy_disk_key("/dev/sda2"), "");
    // Every step up to the decryption still runs: the TPM refuses the decryption itself.
    const std::vector<std::string> lines = log.messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "info: tpm2_encryptdecrypt") << bed::joined(lines);
}

}  // namespace
