// The encryption request as the driver reads it at boot: every row is a request file, and the
// test looks at what the driver sees (the request), what the user's tools see (the status file
// on the boot partition) and what the log says.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <cstdio>
#include <unistd.h>

#include "bed/bed.h"
#include "bed/fork_run.h"
#include "bed/log_capture.h"
#include "encrypt_config.h"
#include "status.h"

namespace {

// FS_UUID and PART_UUID are the file-system and partition identifiers that SetUp gives the single
// test partition. check() puts them in for @UUID@ and @PARTUUID@, and the links SetUp makes for
// them are what the UUID= and PARTUUID= forms resolve through.
constexpr const char* FS_UUID = "5b0a3c1e-2f47-4d8e-9a61-0c7e3b2d9f14";
constexpr const char* PART_UUID = "c3e1f0a2-7d54-4b19-8e6a-2f9d0b4c7a31";
// No link is ever made for this identifier, so a UUID= request naming it cannot be followed to a
// node. The rows that use it expect the by-uuid path back as written, plus a warning line.
constexpr const char* UNLINKED_UUID = "00000000-0000-4000-8000-00000000dead";
// A name directly under /dev that leads to the partition, so that resolving it is visible.
constexpr const char* DEVICE_LINK = "/dev/brix-test-root";

// These are compared byte for byte with RESULT_FILE. The untouched value is what
// write_encrypt_status(STATUS_NONE) leaves before each read, and the invalid value is what a
// rejected request leaves.
constexpr const char* STATUS_UNTOUCHED = "0|none";
constexpr const char* STATUS_INVALID = "-1|invalid encrypting config";
// request() takes an empty override as the signal to drop the key, so no key can be given an empty
// raw value; an empty JSON string is written as quoted("") instead.
constexpr const char* OMIT = "";

// A request with the four keys in their usual order; each override is a raw JSON value, and
// OMIT leaves the key out.
std::string request(const std::map<std::string, std::string>& overrides = {}) {
    // The order of the defaults fixes the key order in the generated text, which the rows that
    // stop at the first failing key rely on.
    const std::vector<std::pair<std::string, std::string>> defaults{
        {"device", "\"@DEV@\""}, {"volume", "\"root\""}, {"cipher", "\"aes-xts-plain64\""}, {"key-size", "\"512\""}};
    std::string text = "{";
    // Example: request({{"volume", OMIT}}) skips volume and gives {"device": "@DEV@", "cipher":
    // "aes-xts-plain64", "key-size": "512"} followed by a newline.
    for (const auto& [key, fallback] : defaults) {
        const auto it = overrides.find(key);
        const std::string value = it == overrides.end() ? fallback : it->second;
        if (value.empty()) {
            continue;
        }
        // text.size() > 1 tells whether a key already follows the opening brace, so the comma goes
        // only before the second and later keys, even when the first default was omitted.
        text += (text.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
    }
    return text + "}\n";
}

// Nothing is escaped, so callers write their own JSON escapes inside the text, as "\\n" and "
// \\t+64" do.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The request as one line, so that a mismatch shows every field at once.
std::string describe(const EncryptConfig& c) {
    // The fields are joined in the same fixed order and wording as the overload below, so a
    // returned config and an expectation built from the same values give equal strings.
    return "device=" + c.device + " volume=" + c.volume + " cipher=" + c.cipher + " algorithm=" +
           c.cipher_algorithm + " mode=" + c.cipher_mode + " key_size=" + std::to_string(c.key_size);
}

std::string describe(const std::string& device, const std::string& volume, const std::string& cipher,
                     const std::string& algorithm, const std::string& mode, int key_size) {
    return "device=" + device + " volume=" + volume + " cipher=" + cipher + " algorithm=" + algorithm +
           " mode=" + mode + " key_size=" + std::to_string(key_size);
}

// What read_encrypt_config is expected to return whenever it gives up: every text empty and a key
// size of zero.
const std::string EMPTY_REQUEST = describe("", "", "", "", "", 0);

// One table row: the file to write, and the three things compared after the read.
struct Row {
    const char* name;
    std::string content;  // the request file; @DEV@, @UUID@, @PARTUUID@ stand for the test disk
    std::string request;  // describe() of the expected request; @PART@ = the partition's node
    const char* status;   // the status file afterwards
    std::vector<std::string> log;  // every line after "read config"
};

class EncryptConfigTest : public ::testing::Test {
protected:
    // Builds a disk with one ext4 partition carrying FS_UUID and PART_UUID, links it by both, and
    // points DEVICE_LINK at partition 1 so that a /dev name has a different node to resolve to. ln
    // -sfn replaces a link left by an earlier test.
    void SetUp() override {
        disk_ = std::make_unique<bed::Disk>(std::vector<bed::PartSpec>{{16, "ext4", FS_UUID, PART_UUID, ""}});
        disk_->link_by_uuid(1);
        disk_->link_by_partuuid(1);
        bed::must("ln -sfn " + disk_->name(1) + " " + DEVICE_LINK);
        // The EncryptConfigFile tests may remove this directory, so it is created again before
        // each fixture test.
        bed::must("mkdir -p /etc/brix-crypt");
    }

    void check(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // The placeholders are filled in before the file is written, so the reader only ever
            // sees real paths and identifiers.
            std::string content = bed::replace_all(row.content, "@DEV@", DEVICE_LINK);
            content = bed::replace_all(content, "@UUID@", FS_UUID);
            content = bed::replace_all(content, "@PARTUUID@", PART_UUID);
            bed::write_file(ENCRYPT_CONFIG_FILE, content);
            // The driver has written "none" by the time it reads the request.
            write_encrypt_status(STATUS_NONE);

            // The capture starts after the file and the status are written, so only lines that
            // read_encrypt_config logs are compared.
            bed::LogCapture log;
            const EncryptConfig config = read_encrypt_config(ENCRYPT_CONFIG_FILE);

            // @PART@ is filled in only on the expected side, with the partition's node from the
            // disk, because the reader is expected to follow DEVICE_LINK and the by-uuid and
            // by-partuuid links to that node.
            EXPECT_EQ(describe(config), bed::replace_all(row.request, "@PART@", disk_->part(1)));
            EXPECT_EQ(bed::read_file(RESULT_FILE), row.status);
            // Every read logs "info: read config" first, so rows list only what follows.
            // log_matches is used instead of EXPECT_EQ, which lets entries such as RESOLVE_WARNING
            // end in '*'.
            std::vector<std::string> expected{"info: read config"};
            expected.insert(expected.end(), row.log.begin(), row.log.end());
            const auto actual = log.messages();
            EXPECT_TRUE(bed::log_matches(actual, expected)) << "logged:" << bed::joined(actual) << "\nexpected:" << bed::joined(expected);
        }
    }

    // A fresh disk is built in SetUp for each TEST_F.
    std::unique_ptr<bed::Disk> disk_;
};

// Every row whose file has content expects this line right after "read config", including rows
// that then fail on a value.
const std::string PARSED = "info: parse config";
const std::string RESOLVE_WARNING = "warning: *";

// Builds the expected description of an accepted request, in which the mode is always
// "xts-plain64" and the cipher is the algorithm plus "-xts-plain64". Example: accepted("@PART@",
// "root", "aes", 512) gives cipher aes-xts-plain64, algorithm aes, mode xts-plain64 and key_size
// 512.
std::string accepted(const std::string& device, const std::string& volume, const std::string& algorithm, int key_size) {
    return describe(device, volume, algorithm + "-xts-plain64", algorithm, "xts-plain64", key_size);
}

// Each row expects the request back in full, the status left at "0|none" and only the parse line.
// The unlinked UUID row is the exception: it adds a warning and keeps the by-uuid path unresolved.
TEST_F(EncryptConfigTest, UsableRequestsComeBackWhole) {
    // 100000 characters, to show that the volume name is not cut or refused for its length.
    const std::string long_volume(100000, 'v');
    check({
        {"device under /dev resolved to its node", request(), accepted("@PART@", "root", "aes", 512),
         STATUS_UNTOUCHED, {PARSED}},
        {"UUID form through its link", request({{"device", quoted("UUID=@UUID@")}}),
         accepted("@PART@", "root", "aes", 512), STATUS_UNTOUCHED, {PARSED}},
        {"PARTUUID form through its link", request({{"device", quoted("PARTUUID=@PARTUUID@")}}),
         accepted("@PART@", "root", "aes", 512), STATUS_UNTOUCHED, {PARSED}},
        {"UUID form whose link does not exist yet", request({{"device", quoted(std::string("UUID=") + UNLINKED_UUID)}}),
         accepted(std::string("/dev/disk/by-uuid/") + UNLINKED_UUID, "root", "aes", 512), STATUS_UNTOUCHED,
         {PARSED, RESOLVE_WARNING}},
        {"any key order, extra keys ignored",
         R"({"key-size": "256", "extra": {"a": [1, 2]}, "cipher": "serpent_2-xts-plain64", "volume": "crypt_root-2",)"
         R"( "device": "@DEV@", "device2": null})",
         accepted("@PART@", "crypt_root-2", "serpent_2", 256), STATUS_UNTOUCHED, {PARSED}},
        {"key size with trailing text", request({{"key-size", quoted("256bit")}}), accepted("@PART@", "root", "aes", 256),
         STATUS_UNTOUCHED, {PARSED}},
        {"key size after blanks and a plus sign", request({{"key-size", quoted(" \\t+64")}}),
         accepted("@PART@", "root", "aes", 64), STATUS_UNTOUCHED, {PARSED}},
        {"largest 32-bit key size in whole bytes", request({{"key-size", quoted("2147483640")}}),
         accepted("@PART@", "root", "aes", 2147483640), STATUS_UNTOUCHED, {PARSED}},
        {"smallest key size", request({{"key-size", quoted("8")}}), accepted("@PART@", "root", "aes", 8),
         STATUS_UNTOUCHED, {PARSED}},
        {"very long volume name", request({{"volume", quoted(long_volume)}}),
         accepted("@PART@", long_volume, "aes", 512), STATUS_UNTOUCHED, {PARSED}},
    });
}

// Here each value is a text that fails its rule: the request comes back empty, the status becomes
// invalid, and nothing is logged after the parse line. The key-size rows bound what is accepted:
// 2147483640 passes, while 0, 100, 2147483647 and anything outside 32 bits fail. The last row
// shows the checks stop at the first failure; otherwise the non-text cipher would leave the status
// untouched.
TEST_F(EncryptConfigTest, ValueThatFailsItsCheckIsReportedWithoutALogLine) {
    check({
        {"device below /dev/mapper", request({{"device", quoted("/dev/mapper/root")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"device below /dev/disk", request({{"device", quoted("/dev/disk/by-uuid/@UUID@")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"device by label", request({{"device", quoted("LABEL=boot")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"device without a name", request({{"device", quoted("/dev/")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"device with a line end", request({{"device", quoted("@DEV@\\n")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"relative device", request({{"device", quoted("dev/sda3")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"very long device with a bad last character",
         request({{"device", quoted("/dev/" + std::string(100000, 'a') + "!")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"volume with a blank", request({{"volume", quoted("my root")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"empty volume", request({{"volume", quoted("")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"cipher in capitals", request({{"cipher", quoted("AES-xts-plain64")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"cipher with another mode", request({{"cipher", quoted("aes-cbc-essiv:sha256")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"cipher without a name", request({{"cipher", quoted("-xts-plain64")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"key size as a JSON number", request({{"key-size", "512"}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"key size as null", request({{"key-size", "null"}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"key size zero", request({{"key-size", quoted("0")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        // cryptsetup refuses these only after the file system has been shrunk.
        {"negative key size", request({{"key-size", quoted("-512")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"key size not in whole bytes", request({{"key-size", quoted("100")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"largest 32-bit key size", request({{"key-size", quoted("2147483647")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"smallest 32-bit key size", request({{"key-size", quoted("-2147483648")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"key size without leading digits", request({{"key-size", quoted("bits512")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"key size written in hexadecimal", request({{"key-size", quoted("0x200")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"empty key size", request({{"key-size", quoted("")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"key size above 32 bits", request({{"key-size", quoted("2147483648")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"key size below 32 bits", request({{"key-size", quoted("-2147483649")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"key size beyond 64 bits", request({{"key-size", quoted("99999999999999999999")}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
        {"first failure ends the read: bad volume before a non-text cipher",
         request({{"volume", quoted("a b")}, {"cipher", "7"}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED}},
    });
}

// A device, volume or cipher that is not a text at all leaves the status as the driver wrote it.
TEST_F(EncryptConfigTest, ValueThatIsNotATextEndsTheReadSilently) {
    // A value of the wrong JSON type gives an empty request but leaves "0|none" and logs nothing
    // more, unlike a text that fails its rule. The last row shows the read stops there, since the
    // omitted volume would otherwise log a missing key and set invalid.
    check({
        {"device null", request({{"device", "null"}}), EMPTY_REQUEST, STATUS_UNTOUCHED, {PARSED}},
        {"device a number", request({{"device", "3"}}), EMPTY_REQUEST, STATUS_UNTOUCHED, {PARSED}},
        {"device an array", request({{"device", "[\"/dev/sda3\"]"}}), EMPTY_REQUEST, STATUS_UNTOUCHED, {PARSED}},
        {"volume a truth value", request({{"volume", "true"}}), EMPTY_REQUEST, STATUS_UNTOUCHED, {PARSED}},
        {"cipher an object", request({{"cipher", "{\"name\": \"aes\"}"}}), EMPTY_REQUEST, STATUS_UNTOUCHED, {PARSED}},
        {"later keys not looked at", request({{"device", "null"}, {"volume", OMIT}}), EMPTY_REQUEST, STATUS_UNTOUCHED, {PARSED}},
    });
}

// Content that is not JSON, is not an object, or lacks a key is logged as an error and sets
// invalid. A missing-key error names the first absent key in the order device, volume, cipher,
// key-size, and every error line carries "error: " twice.
TEST_F(EncryptConfigTest, ContentThatIsNoRequestIsLoggedAndReported) {
    // A prefix that each row completes with the key name and "' not found".
    const std::string missing = "error: error: [json.exception.out_of_range.403] key '";
    // The trailing '*' matches only the kind of parse exception, whatever text follows it.
    const std::string not_json = "error: error: [json.exception.parse_error.101]*";
    check({
        {"blanks only", "  \n\t\n", EMPTY_REQUEST, STATUS_INVALID, {PARSED, not_json}},
        {"a comment before the object", "// request\n" + request(), EMPTY_REQUEST, STATUS_INVALID, {PARSED, not_json}},
        {"a UTF-8 byte-order mark before the object", "\xEF\xBB\xBF" + request(), EMPTY_REQUEST, STATUS_INVALID,
         {PARSED, "error: error: a UTF-8 byte-order mark before the JSON value"}},
        {"a second value after the object", request() + "{}", EMPTY_REQUEST, STATUS_INVALID, {PARSED, not_json}},
        {"a trailing comma", R"({"device": "@DEV@",})", EMPTY_REQUEST, STATUS_INVALID, {PARSED, not_json}},
        {"bytes that are not UTF-8", "{\"device\": \"/dev/\xff\"}", EMPTY_REQUEST, STATUS_INVALID, {PARSED, not_json}},
        {"an array at the top", "[" + request() + "]", EMPTY_REQUEST, STATUS_INVALID,
         {PARSED, "error: error: [json.exception.type_error.304] cannot use at() with array"}},
        {"null at the top", "null", EMPTY_REQUEST, STATUS_INVALID,
         {PARSED, "error: error: [json.exception.type_error.304] cannot use at() with null"}},
        {"no device", request({{"device", OMIT}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED, missing + "device' not found"}},
        {"no volume: the bad cipher after it is not looked at", request({{"volume", OMIT}, {"cipher", "7"}}),
         EMPTY_REQUEST, STATUS_INVALID, {PARSED, missing + "volume' not found"}},
        {"no cipher", request({{"cipher", OMIT}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED, missing + "cipher' not found"}},
        {"no key size", request({{"key-size", OMIT}}), EMPTY_REQUEST, STATUS_INVALID, {PARSED, missing + "key-size' not found"}},
        {"the device is resolved before a later key fails",
         request({{"device", quoted(std::string("UUID=") + UNLINKED_UUID)}, {"volume", OMIT}}), EMPTY_REQUEST,
         STATUS_INVALID, {PARSED, RESOLVE_WARNING, missing + "volume' not found"}},
    });
}

// No request at all: the driver simply has nothing to do, so nothing is reported.
TEST(EncryptConfigFile, MissingOrEmptyFileGivesAnEmptyRequestQuietly) {
    // Gives the rm commands in the setups a known state to act on; the third setup then removes
    // the directory itself.
    bed::must("mkdir -p /etc/brix-crypt");
    // Each setup is a shell command run by bed::must. The empty case leaves a zero-length file,
    // and the other two leave nothing at the path.
    const std::vector<std::pair<const char*, std::string>> setups{
        {"missing", "rm -rf " + std::string(ENCRYPT_CONFIG_FILE)},
        {"empty", "rm -rf " + std::string(ENCRYPT_CONFIG_FILE) + " && : > " + ENCRYPT_CONFIG_FILE},
        {"no directory /etc/brix-crypt", "rm -rf /etc/brix-crypt"},
    };
    for (const auto& [name, setup] : setups) {
        SCOPED_TRACE(name);
        bed::must(setup);
        // The status is reset after the setup, so finding STATUS_UNTOUCHED shows that the reader
        // did not write it.
        write_encrypt_status(STATUS_NONE);
        bed::LogCapture log;
        const EncryptConfig config = read_encrypt_config(ENCRYPT_CONFIG_FILE);
        EXPECT_EQ(describe(config), EMPTY_REQUEST);
        EXPECT_EQ(bed::read_file(RESULT_FILE), STATUS_UNTOUCHED);
        // Compared exactly here: only the read line is expected, with no parse line, for all three
        // cases.
        EXPECT_EQ(log.messages(), std::vector<std::string>{"info: read config"});
    }
}

// Something stands at the request's path that cannot be read as a file: the same empty request,
// but said, with the path and what a person checks. A FIFO there never holds the boot: the read
// runs in a child that an alarm ends, so that a read that blocks fails the test instead of hanging
// it.
TEST(EncryptConfigFile, PathThatCannotBeReadIsSaid) {
    // The setup command that puts something unreadable at the path, and the reason text expected
    // in the error line.
    struct Case {
        const char* name;
        const char* setup;  // run after /etc/brix-crypt/encrypt.json was removed
        const char* why;
    };
    const Case cases[] = {
        {"a directory", "mkdir /etc/brix-crypt/encrypt.json", "Is a directory"},
        {"a FIFO without a writer", "mkfifo /etc/brix-crypt/encrypt.json", "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // mkdir and mkfifo both fail on a path that already exists, so whatever stood there is
        // removed first.
        bed::must("mkdir -p /etc/brix-crypt && rm -rf /etc/brix-crypt/encrypt.json && " + std::string(c.setup));
        write_encrypt_status(STATUS_NONE);
        // The read runs in a forked child; the parent gets its printed output in child.out and its
        // exit status in child.status.
        const bed::Forked child = bed::run_forked([] {
            // If the read blocks, SIGALRM ends the child after 60 seconds, so its status is not 0
            // and the ASSERT below fails instead of the test hanging.
            alarm(60);
            bed::LogCapture log;
            const EncryptConfig config = read_encrypt_config(ENCRYPT_CONFIG_FILE);
            // The description and then each log line are printed, so the parent can compare the
            // child's whole result as one text.
            std::printf("%s\n", describe(config).c_str());
            for (const std::string& line : log.messages()) {
                std::printf("%s\n", line.c_str());
            }
            // The output is flushed before the child returns, since the parent reads it from
            // child.out.
            std::fflush(stdout);
            return 0;
        });
        // ASSERT ends this case, so the output of a child that did not finish is not compared.
        ASSERT_EQ(child.status, 0) << "the read did not come back (128 + SIGALRM: it blocked)";
        // Expected: the empty request, the read line, then one error naming the path and c.why,
        // with no parse line.
        EXPECT_EQ(child.out, EMPTY_REQUEST + "\ninfo: read config\nerror: cannot read the request " +
                                 ENCRYPT_CONFIG_FILE + ": " + c.why +
                                 "; nothing is encrypted on this boot: check that it is a regular file that can be "
                                 "read\n");
        // Read in the parent after the child has ended; a path that cannot be read is reported
        // only in the log, not in the status file.
        EXPECT_EQ(bed::read_file(RESULT_FILE), STATUS_UNTOUCHED);
    }
}

}  // namespace
