// The "brix-tpm2" token: found in and added to real LUKS2 headers made by cryptsetup, and parsed
// into its map and its four work files under /tmp (the sandbox's own /tmp).

#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bed/bed.h"
#include "bed/log_capture.h"
#include "bed/luks.h"
#include "bed/planted.h"
#include "token.h"

namespace {

using nlohmann::json;

// The four paths where parse_tpm2_token writes the decoded blobs; the rejection test checks that
// none of them exists after an early refusal, which relies on a /tmp without them when each test
// starts.
const char* const WORK_FILES[] = {TOKEN_KEY_PRIV_FILE, TOKEN_KEY_PUB_FILE, TOKEN_IV_FILE, TOKEN_ENC_FILE};

// Bytes of every value, different for each seed.
std::string test_bytes(std::size_t size, unsigned seed) {
    // Every byte starts as NUL and is then overwritten, so the result has exactly size bytes, NULs
    // included where the formula gives zero.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Byte i is (i*131 + seed*17 + i/7) mod 256. With seed 1: i=0 gives 17, i=1 gives 148, and
        // i=7 gives 917+17+1 = 935, which is 167. Each seed step adds 17, so the blobs of
        // different seeds differ.
        bytes[i] = static_cast<char>((i * 131 + seed * 17 + i / 7) & 0xff);
    }
    return bytes;
}

// Their base64 as coreutils writes it (by default 76 characters and a line feed per line).
std::string coreutils_base64(const std::string& bytes, const std::string& options = "") {
    // The bytes go through a file because the tool reads a file; the result is the tool's standard
    // output as bed::must returns it.
    const std::string file = bed::image_path("bytes");
    bed::write_file(file, bytes);
    // Without options the text is wrapped and ends in a line feed, so token values made here carry
    // line feeds that the decoder must skip. "-w 0" gives one unbroken line and "-w 3" breaks
    // every three characters.
    return bed::must("base64 " + options + " " + bed::quote(file));
}

// The blobs of the token used throughout, as the sizes of real sealed keys go.
const std::string PRIV_BYTES = test_bytes(222, 1);
// The sizes 222, 90 and 16 are kept so that blob texts run over several wrapped lines. The enc
// blob is plain text, which makes a mismatch easy to read.
const std::string PUB_BYTES = test_bytes(90, 2);
const std::string IV_BYTES = test_bytes(16, 3);
const std::string ENC_BYTES = "the sealed passphrase";

// Returned by value: callers such as token_text edit their own copy, and the static original stays
// as first built.
json base_token() {
    // Made once: the blob texts come from a tool run.
    static const json token = {
        {"type", "brix-tpm2"},
        {"keyslots", json::array({"1"})},
        {"primary-key-alg", "rsa"},
        {"primary-hash-alg", "sha256"},
        {"kek-priv", coreutils_base64(PRIV_BYTES)},
        {"kek-pub", coreutils_base64(PUB_BYTES)},
        {"iv", coreutils_base64(IV_BYTES)},
        {"enc", coreutils_base64(ENC_BYTES)},
        {"pin", "0"},
        {"pcr", "0,7"},
        {"pcr-bank", "sha256"},
        {"session-key-alg", "aes128cfb"},
        {"session-hash-alg", "sha256"},
    };
    // The static is built on the first call only, so the base64 tool runs four times in all rather
    // than on every call.
    return token;
}

// The map parse_tpm2_token must return for the base token. The one-element keyslots array becomes
// a single "keyslot" entry, and each blob value becomes the path of its work file. There are 12
// entries, which the parse test checks for.
Tpm2TokenFields base_fields() {
    return {
        {"keyslot", "1"},
        {"primary-key-alg", "rsa"},
        {"primary-hash-alg", "sha256"},
        {"kek-priv", "/tmp/key.priv"},
        {"kek-pub", "/tmp/key.pub"},
        {"iv", "/tmp/iv.bin"},
        {"enc", "/tmp/enc.bin"},
        {"pin", "0"},
        {"pcr", "0,7"},
        {"pcr-bank", "sha256"},
        {"session-key-alg", "aes128cfb"},
        {"session-hash-alg", "sha256"},
    };
}

// The base token's text with the given values set and keys removed.
std::string token_text(const json& changes = json::object(), const std::vector<std::string>& removed = {}) {
    // update on the copy replaces keys that are present and adds keys that are absent. It runs
    // before the removals, so a key that is both changed and removed ends up removed.
    json token = base_token();
    // A non-object changes value is ignored rather than merged.
    if (changes.is_object()) {
        token.update(changes);
    }
    for (const std::string& key : removed) {
        // Erasing a key the token lacks is a no-op, so a removal list may name absent keys.
        token.erase(key);
    }
    // dump() with no indent gives the compact form, the "as sealed" shape the parser must accept.
    return token.dump();
}

Tpm2TokenFields fields_with(const Tpm2TokenFields& changes) {
    Tpm2TokenFields fields = base_fields();
    // Entries named in changes overwrite the base ones. A key that is not in the base map would be
    // added and make the size differ from 12.
    for (const auto& [key, value] : changes) {
        fields[key] = value;
    }
    return fields;
}

// What the JSON library says of a key that an object lacks.
std::string absent_key_message(const std::string& key) {
    // at() on an empty object always throws for any key, so the expected log line follows the
    // library's own wording rather than a copy of it.
    try {
        json::object().at(key);
    } catch (const json::exception& e) {
        return e.what();
    }
    // Reached only if at() did not throw.
    return "";
}

std::string md5_of(const std::string& path) {
    // Reading through standard input keeps the file name out of md5sum's output, so hashes of the
    // same bytes compare equal. The header tests use this to show that a failed add changed
    // nothing.
    return bed::must("md5sum < " + bed::quote(path));
}

// Every test reads what the token code logs.
class TokenTest : public testing::Test {
protected:
    // The fixture is built again for each test, so each TEST_F starts with its own capture.
    bed::LogCapture log;
};

// ---- parsing ----

struct ParseCase {
    std::string name;
    std::string text;
    // An engaged value is the exact map the parser must return. nullopt means the parser must
    // return an empty map.
    std::optional<Tpm2TokenFields> expected;  // nullopt: rejected
    // Empty means the parse must log nothing. Otherwise exactly one line naming this key is
    // expected, even for cases the parser accepts.
    std::string absent_key = "";              // the key that the one error line reports
};

TEST_F(TokenTest, ParserAcceptsOrRejectsEachForm) {
    // An empty optional, used as the expected value of every rejected case.
    const std::optional<Tpm2TokenFields> rejected;
    // Long enough to overflow the stack of a matcher that recurses per character.
    std::string long_pcr = "1";
    // Grows "1" by ",23" until it holds at least 200000 characters: 1 + 3n ≥ 200000 gives n =
    // 66667, a list of 200002 characters.
    while (long_pcr.size() < 200000) {
        long_pcr += ",23";
    }
    // The session algorithm cases show the rule. An absent key is not a rejection: it reads as ""
    // and logs the one missing key that is reported first (key alg before hash alg). A number,
    // object or null also reads as "" but logs nothing. A string value must still be well formed,
    // even when the other one is empty.
    const ParseCase cases[] = {
        {"compact, as sealed", token_text(), base_fields()},
        {"spaced over lines", base_token().dump(4), base_fields()},
        {"empty text", "", rejected},
        {"array", "[" + token_text() + "]", rejected},
        {"number", "42", rejected},
        {"string", "\"brix-tpm2\"", rejected},
        {"cut short", token_text().substr(0, 40), rejected},
        {"with a comment", "/* sealed */" + token_text(), rejected},

        {"type in capitals", token_text({{"type", "BRIX-TPM2"}}), rejected},
        {"type with a blank", token_text({{"type", "brix-tpm2 "}}), rejected},
        {"type shortened", token_text({{"type", "brix-tpm"}}), rejected},
        {"type a number", token_text({{"type", 2}}), rejected},
        {"type absent", token_text({}, {"type"}), rejected},

        {"keyslot with leading zero", token_text({{"keyslots", json::array({"01"})}}),
         fields_with({{"keyslot", "01"}})},
        {"keyslot 31", token_text({{"keyslots", json::array({"31"})}}), fields_with({{"keyslot", "31"}})},
        {"keyslots empty", token_text({{"keyslots", json::array()}}), rejected},
        {"two keyslots", token_text({{"keyslots", json::array({"1", "2"})}}), rejected},
        {"keyslot a number", token_text({{"keyslots", json::array({1})}}), rejected},
        {"keyslots a string", token_text({{"keyslots", "1"}}), rejected},
        {"keyslot negative", token_text({{"keyslots", json::array({"-1"})}}), rejected},
        {"keyslot empty", token_text({{"keyslots", json::array({""})}}), rejected},
        {"keyslot with a line feed", token_text({{"keyslots", json::array({"1\n"})}}), rejected},
        {"keyslots absent", token_text({}, {"keyslots"}), rejected},

        {"primary key alg ecc", token_text({{"primary-key-alg", "ecc"}}), fields_with({{"primary-key-alg", "ecc"}})},
        {"primary key alg with a dash", token_text({{"primary-key-alg", "rsa-2048"}}), rejected},
        {"primary key alg empty", token_text({{"primary-key-alg", ""}}), rejected},
        {"primary key alg a number", token_text({{"primary-key-alg", 1}}), rejected},
        {"primary key alg absent", token_text({}, {"primary-key-alg"}), rejected},
        {"primary hash alg with a blank", token_text({{"primary-hash-alg", "sha 256"}}), rejected},
        {"primary hash alg absent", token_text({}, {"primary-hash-alg"}), rejected},

        {"kek-priv absent", token_text({}, {"kek-priv"}), rejected},
        {"kek-pub a number", token_text({{"kek-pub", 5}}), rejected},
        {"iv null", token_text({{"iv", nullptr}}), rejected},
        {"enc an array", token_text({{"enc", json::array()}}), rejected},

        {"pin 1", token_text({{"pin", "1"}}), fields_with({{"pin", "1"}})},
        {"pin 2 (the agent refuses it, not the parser)", token_text({{"pin", "2"}}), fields_with({{"pin", "2"}})},
        {"pin empty", token_text({{"pin", ""}}), rejected},
        {"pin with a line feed", token_text({{"pin", "1\n"}}), rejected},
        {"pin a number", token_text({{"pin", 1}}), rejected},
        {"pin absent", token_text({}, {"pin"}), rejected},

        {"one pcr", token_text({{"pcr", "7"}}), fields_with({{"pcr", "7"}})},
        {"three pcrs", token_text({{"pcr", "0,7,14"}}), fields_with({{"pcr", "0,7,14"}})},
        {"a very long pcr list", token_text({{"pcr", long_pcr}}), fields_with({{"pcr", long_pcr}})},
        {"a very long pcr list with a trailing comma", token_text({{"pcr", long_pcr + ","}}), rejected},
        {"pcr list with a blank", token_text({{"pcr", "0, 7"}}), rejected},
        {"pcr list with a trailing comma", token_text({{"pcr", "0,7,"}}), rejected},
        {"pcr list with a leading comma", token_text({{"pcr", ",7"}}), rejected},
        {"pcr list empty", token_text({{"pcr", ""}}), rejected},
        {"pcr absent", token_text({}, {"pcr"}), rejected},

        {"pcr bank sha1", token_text({{"pcr-bank", "sha1"}}), fields_with({{"pcr-bank", "sha1"}})},
        {"pcr bank with a dash", token_text({{"pcr-bank", "sha-256"}}), rejected},
        {"pcr bank absent", token_text({}, {"pcr-bank"}), rejected},

        {"both session algs empty", token_text({{"session-key-alg", ""}, {"session-hash-alg", ""}}),
         fields_with({{"session-key-alg", ""}, {"session-hash-alg", ""}})},
        {"session key alg absent", token_text({}, {"session-key-alg"}),
         fields_with({{"session-key-alg", ""}, {"session-hash-alg", ""}}), "session-key-alg"},
        {"session hash alg absent", token_text({}, {"session-hash-alg"}),
         fields_with({{"session-hash-alg", ""}}), "session-hash-alg"},
        {"both session algs absent", token_text({}, {"session-key-alg", "session-hash-alg"}),
         fields_with({{"session-key-alg", ""}, {"session-hash-alg", ""}}), "session-key-alg"},
        {"session key alg a number", token_text({{"session-key-alg", 128}}), fields_with({{"session-key-alg", ""}})},
        {"session key alg null, hash alg absent", token_text({{"session-key-alg", nullptr}}, {"session-hash-alg"}),
         fields_with({{"session-key-alg", ""}, {"session-hash-alg", ""}}), "session-hash-alg"},
        {"session hash alg an object", token_text({{"session-hash-alg", {{"name", "sha256"}}}}),
         fields_with({{"session-hash-alg", ""}})},
        {"session key alg with a dash", token_text({{"session-key-alg", "aes-128"}}), rejected},
        {"session hash alg with a blank", token_text({{"session-hash-alg", "sha 1"}}), rejected},
        {"session key alg empty, hash alg bad", token_text({{"session-key-alg", ""}, {"session-hash-alg", "sha/1"}}),
         rejected},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so the log checks below see only this parse.
        log.clear();
        const Tpm2TokenFields fields = parse_tpm2_token(c.text);
        if (c.expected) {
            EXPECT_EQ(fields, *c.expected);
            // Guards against extra or leftover entries that EXPECT_EQ with the map would report
            // less plainly.
            EXPECT_EQ(fields.size(), 12u);
        } else {
            EXPECT_TRUE(fields.empty());
        }
        if (c.absent_key.empty()) {
            EXPECT_TRUE(log.messages().empty());
        } else {
            // The expected line is the "error: error: " prefix followed by the library's message
            // for the absent key.
            EXPECT_EQ(log.messages(), std::vector<std::string>{"error: error: " + absent_key_message(c.absent_key)});
        }
    }
}

TEST_F(TokenTest, BlobsDecodeIntoTheirWorkFiles) {
    // ASSERT stops the test if parsing fails, since the work files would then hold nothing to
    // compare.
    ASSERT_EQ(parse_tpm2_token(token_text()), base_fields());
    EXPECT_EQ(bed::read_file("/tmp/key.priv"), PRIV_BYTES);
    EXPECT_EQ(bed::read_file("/tmp/key.pub"), PUB_BYTES);
    EXPECT_EQ(bed::read_file("/tmp/iv.bin"), IV_BYTES);
    EXPECT_EQ(bed::read_file("/tmp/enc.bin"), ENC_BYTES);
}

// The decoder skips everything outside the alphabet, so line feeds, blanks and padding never
// change the bytes, and a value without an alphabet character is an empty file.
TEST_F(TokenTest, BlobTextsDecodeToTheirBytes) {
    // Its base64 is 3334 groups of 4, that is 13336 characters plus line feeds, so it spans more
    // than one 8192-byte block.
    const std::string big = test_bytes(10000, 4);  // its text is longer than one 8192-byte block
    const struct {
        std::string value;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"\n\n", ""},
        {"====", ""},
        {"Zm9vYmFy", "foobar"},
        {"Zm9v\nYmFy\n", "foobar"},
        {"Z\nm\n9\nv\nY\nm\nF\ny", "foobar"},
        {"Zm9v YmFy", "foobar"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYg", "foob"},
        {"AAECAwQF/w==", std::string("\x00\x01\x02\x03\x04\x05\xff", 7)},
        {"+/+/", "\xfb\xff\xbf"},
        {coreutils_base64(big), big},
        {coreutils_base64(big, "-w 0"), big},
        {coreutils_base64(big, "-w 3"), big},
    };
    for (const auto& c : cases) {
        // The trace shows the value JSON-escaped, so line feeds are visible, and cut to 60
        // characters so the big cases do not flood the output.
        SCOPED_TRACE(json(c.value).dump().substr(0, 60));
        // Only enc changes. The map still equals base_fields because the field holds the work
        // file's path, not the bytes.
        EXPECT_EQ(parse_tpm2_token(token_text({{"enc", c.value}})), base_fields());
        EXPECT_EQ(bed::read_file("/tmp/enc.bin"), c.bytes);
    }
}

TEST_F(TokenTest, TokensRejectedBeforeTheBlobsWriteNoWorkFile) {
    // These texts fail at the whole-text, type, keyslots and primary-hash-alg checks, all of which
    // come before any blob is written.
    for (const std::string& text : {std::string(""), std::string("[]"), std::string("42"),
                                    token_text({{"type", "other"}}), token_text({{"keyslots", json::array()}}),
                                    token_text({{"primary-hash-alg", "sha-1"}})}) {
        SCOPED_TRACE(text.substr(0, 60));
        EXPECT_TRUE(parse_tpm2_token(text).empty());
        for (const char* file : WORK_FILES) {
            // Names the file that was written too early.
            EXPECT_FALSE(bed::exists(file)) << file;
        }
    }
}

// A token rejected after its blobs leaves the files written so far; one that cannot be written
// is rejected at that file.
TEST_F(TokenTest, RejectionKeepsTheFilesAlreadyWritten) {
    // An empty pin is rejected after the blobs, so priv and enc are already on disk with their new
    // bytes.
    EXPECT_TRUE(parse_tpm2_token(token_text({{"pin", ""}})).empty());
    EXPECT_EQ(bed::read_file("/tmp/key.priv"), PRIV_BYTES);
    EXPECT_EQ(bed::read_file("/tmp/enc.bin"), ENC_BYTES);

    // Old contents mark which files the next parse rewrites.
    bed::write_file("/tmp/key.priv", "old private part");
    bed::write_file("/tmp/iv.bin", "old iv");
    ASSERT_EQ(unlink("/tmp/key.pub"), 0);
    // A directory where the pub file goes makes that write fail. The test shows that priv is
    // written before pub and iv after it.
    ASSERT_EQ(mkdir("/tmp/key.pub", 0755), 0);
    EXPECT_TRUE(parse_tpm2_token(token_text()).empty());
    // A failed write rejects the token without any log line.
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(bed::read_file("/tmp/key.priv"), PRIV_BYTES);
    // iv still holds its old text, so nothing after the failed file was written.
    EXPECT_EQ(bed::read_file("/tmp/iv.bin"), "old iv");
}

// /tmp is open to every user, and this runs as root: whatever someone planted at a work file's
// name is replaced by a new file, and nothing is written through it.
TEST_F(TokenTest, PlantedEntriesAtAWorkFileAreReplaced) {
    const std::string work_file = "/tmp/key.pub";
    // bed::planted_links supplies the link cases. A regular file owned by uid 65534 with mode 666
    // is added as one more case.
    std::vector<bed::Plant> cases = bed::planted_links(work_file);
    cases.push_back({"another user's file",
                     "printf planted > /tmp/key.pub && chown 65534:65534 /tmp/key.pub && chmod 666 /tmp/key.pub"});
    // With umask 022 a newly created file gets mode 0644, which is what the check expects. A
    // reused planted file would keep mode 666 or its other owner.
    umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        bed::plant(work_file, c);
        EXPECT_EQ(parse_tpm2_token(token_text()), base_fields());
        bed::expect_plant_replaced(work_file);
        struct stat st {};
        // lstat, not stat, so a link left in place would be seen as the link and fail the checks.
        ASSERT_EQ(lstat("/tmp/key.pub", &st), 0);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(bed::read_file("/tmp/key.pub"), PUB_BYTES);
    }
}

// ---- finding and adding in real LUKS2 headers ----

const std::string OTHER_TOKEN = R"({"type":"other-kind","keyslots":[]})";

// A LUKS2 image with keyslots 0 and 1, which tokens may name.
std::string luks2_image() {
    const std::string image = bed::image_path("luks2");
    // Two passphrases fill keyslots 0 and 1, so a token's keyslot "1" refers to a real slot.
    bed::make_luks2_image(image, 20, {"pw0", "pw1"});
    return image;
}

TEST_F(TokenTest, FinderTakesTheTokenFromAnyIdAndTheParserAcceptsIt) {
    const std::string image = luks2_image();
    bed::import_token(image, 0, OTHER_TOKEN);
    bed::import_token(image, 31, token_text());
    // The finder is given a loop device over the image; 20 << 20 is 20971520 bytes, the image's
    // size.
    bed::LoopFile loop(image, 20 << 20);
    const std::string found = find_tpm2_token_json(loop.loop);
    // Compared with cryptsetup's own export of id 31: the finder returns the stored text, reaching
    // the highest id past an unrelated token at id 0.
    EXPECT_EQ(found, bed::export_token(image, 31));
    EXPECT_EQ(json::parse(found), base_token());
    EXPECT_EQ(parse_tpm2_token(found), base_fields());
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(TokenTest, FinderFindsNothingWithoutAToken) {
    const std::string without_tokens = luks2_image();
    const std::string other_tokens = luks2_image();
    bed::import_token(other_tokens, 0, OTHER_TOKEN);
    // The shortened type name does not match, so this image counts as one without our token.
    bed::import_token(other_tokens, 1, R"({"type":"brix-tpm","keyslots":["1"]})");
    const std::string luks1 = bed::image_path("luks1");
    bed::must("truncate -s 20M " + luks1);
    bed::format_luks_volume(luks1, {"pw"}, "luks1");
    const std::string ext4 = bed::image_path("ext4");
    bed::must("truncate -s 20M " + ext4 + " && mkfs.ext4 -q -F " + ext4);
    for (const std::string& device : {without_tokens, other_tokens, luks1, ext4, bed::image_path("missing")}) {
        SCOPED_TRACE(device);
        // Images with no token, other tokens only, LUKS1, ext4, and a missing path all give an
        // empty string. None of them logs anything.
        EXPECT_EQ(find_tpm2_token_json(device), "");
    }
    EXPECT_TRUE(log.messages().empty());
}

// The finder looks for the type's name anywhere in a token's text; the parser is what tells a
// token of another kind that mentions it from ours.
TEST_F(TokenTest, DecoyBeforeTheTokenIsFoundAndThenRejected) {
    const std::string image = luks2_image();
    const std::string decoy = R"({"type":"other-kind","keyslots":["0"],"note":"made by brix-tpm2"})";
    bed::import_token(image, 0, decoy);
    bed::import_token(image, 3, token_text());
    const std::string found = find_tpm2_token_json(image);
    // The decoy at id 0 is returned rather than the real token at id 3: the lowest id whose text
    // contains the name comes first.
    EXPECT_EQ(found, bed::export_token(image, 0));
    EXPECT_EQ(json::parse(found), json::parse(decoy));
    // The parser refuses the decoy on its type, so a caller that takes the finder's result gets
    // nothing here.
    EXPECT_TRUE(parse_tpm2_token(found).empty());
}

TEST_F(TokenTest, AddStoresAtTheFirstFreeIdOnly) {
    const std::string image = luks2_image();
    // Ids 0–4 and 6 are taken, so 5 is the first free id and 7 the next one after the gap.
    for (int id : {0, 1, 2, 3, 4, 6}) {
        bed::import_token(image, id, OTHER_TOKEN);
    }
    ASSERT_TRUE(add_tpm2_token(image, token_text()));
    EXPECT_EQ(json::parse(bed::export_token(image, 5)), base_token());
    // Id 7 stays empty, so the token is stored once only.
    EXPECT_EQ(bed::export_token(image, 7), "");
    EXPECT_EQ(json::parse(bed::export_token(image, 6)), json::parse(OTHER_TOKEN));
    EXPECT_EQ(parse_tpm2_token(find_tpm2_token_json(image)), base_fields());
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(TokenTest, AddFailsWhenEveryIdIsUsedAndLeavesTheHeader) {
    const std::string image = luks2_image();
    // Fills every id from 0 up to LUKS2_TOKEN_SLOTS - 1, leaving no free one.
    for (int id = 0; id < LUKS2_TOKEN_SLOTS; ++id) {
        bed::import_token(image, id, OTHER_TOKEN);
    }
    const std::string before = md5_of(image);
    EXPECT_FALSE(add_tpm2_token(image, token_text()));
    // An identical hash shows the failed add wrote nothing to the image.
    EXPECT_EQ(md5_of(image), before);
}

// What libcryptsetup refuses, and devices without a LUKS2 header, make the add fail and leave
// the device as it was.
TEST_F(TokenTest, AddFailsOnWhatCannotTakeTheToken) {
    const std::string luks1 = bed::image_path("luks1");
    bed::must("truncate -s 20M " + luks1);
    bed::format_luks_volume(luks1, {"pw"}, "luks1");
    const std::string ext4 = bed::image_path("ext4");
    bed::must("truncate -s 20M " + ext4 + " && mkfs.ext4 -q -F " + ext4);
    const struct {
        std::string name;
        std::string device;
        std::string text;
    } cases[] = {
        {"luks1", luks1, token_text()},
        {"ext4", ext4, token_text()},
        {"text not JSON", luks2_image(), "{\"type\":"},
        {"keyslot that does not exist", luks2_image(), token_text({{"keyslots", json::array({"9"})}})},
        {"no type", luks2_image(), token_text({}, {"type"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = md5_of(c.device);
        EXPECT_FALSE(add_tpm2_token(c.device, c.text));
        EXPECT_EQ(md5_of(c.device), before);
    }
    // A missing device has no hash to compare and only has to fail.
    EXPECT_FALSE(add_tpm2_token(bed::image_path("missing"), token_text()));
    // None of these failures writes a log line.
    EXPECT_TRUE(log.messages().empty());
}

}  // namespace
