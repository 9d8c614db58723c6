// Sealing a passphrase into a brix-tpm2 token on the sandbox's software TPM, and the TPM's
// algorithm query. The proof of a sealing is the unlock road: the token parses and unseals.
#include <gtest/gtest.h>

#include <string>

#include <tss2/tss2_tpm2_types.h>

#include "alg_query.h"
#include "bed/bed.h"
#include "bed/tpm.h"
#include "seal.h"
#include "token.h"
#include "unseal.h"

namespace {

SealRequest request(const std::string& secret) {
    SealRequest r;
    r.keyslot_number = "1";
    r.primary_key_alg = "rsa";
    r.primary_hash_alg = "sha256";
    r.pcr_list = "7,16";
    r.pcr_bank = "sha256";
    r.session_key_alg = "aes";
    r.session_hash_alg = "sha256";
    r.secret = secret;
    r.pin_flag = "0";
    return r;
}

// Unseals a token text as the unlock agent does: parse it, then replay its policy with the PIN.
int unseal_token(const std::string& token, const std::string& pin, std::string& plaintext) {
    const Tpm2TokenFields f = parse_tpm2_token(token);
    if (f.empty()) {
        return -2;
    }
    const UnsealRequest u{f.at("iv"),  f.at("kek-pub"), f.at("kek-priv"), f.at("enc"), f.at("primary-key-alg"),
                          f.at("primary-hash-alg"), f.at("pcr"), f.at("pcr-bank"), f.at("session-key-alg"),
                          f.at("session-hash-alg"), pin};
    return unseal_with_tpm2(u, plaintext);
}

}  // namespace

TEST(Seal, TokensUnsealUnderThePolicyRule) {
    bed::SoftTpm tpm;
    BED_REQUIRE(tpm.up(), tpm.failure());
    struct Case {
        const char* what;
        std::string session_key_alg, session_hash_alg, password, pin_flag;
    };
    const Case cases[] = {
        {"no PIN, session algorithms", "aes", "sha256", "", "0"},
        {"no PIN, no session algorithms (password policy)", "", "", "", "0"},
        {"PIN with session algorithms", "aes", "sha256", "12 34+\"x\"", "1"},
        {"PIN, hash algorithm only", "", "sha256", "4711", "1"},
    };
    for (const auto& c : cases) {
        SealRequest r = request("pass phrase;$x");
        r.session_key_alg = c.session_key_alg;
        r.session_hash_alg = c.session_hash_alg;
        r.password = c.password;
        r.pin_flag = c.pin_flag;
        bed::LogCapture log;
        const std::string token = seal_secret_to_token(r);
        ASSERT_FALSE(token.empty()) << c.what;
        EXPECT_FALSE(bed::exists("/tmp/secret.dat")) << c.what;

        const Tpm2TokenFields f = parse_tpm2_token(token);
        ASSERT_EQ(f.size(), 12u) << c.what;
        EXPECT_EQ(f.at("keyslot"), "1");
        EXPECT_EQ(f.at("pcr"), "7,16");
        EXPECT_EQ(f.at("pin"), c.pin_flag);
        EXPECT_EQ(f.at("session-key-alg"), c.session_key_alg);
        EXPECT_EQ(f.at("session-hash-alg"), c.session_hash_alg);

        std::string plaintext;
        EXPECT_EQ(unseal_token(token, c.password, plaintext), 0) << c.what;
        EXPECT_EQ(plaintext, "pass phrase;$x") << c.what;
        if (!c.password.empty()) {
            std::string wrong;
            EXPECT_EQ(unseal_token(token, c.password + "9", wrong), -1) << c.what;
            EXPECT_FALSE(log.mentions(c.password)) << c.what;
        }
        EXPECT_FALSE(log.mentions("pass phrase")) << c.what;
    }
}

// The token text is written compact with its keys in byte order.
TEST(Seal, TokenTextIsCompactWithSortedKeys) {
    bed::SoftTpm tpm;
    BED_REQUIRE(tpm.up(), tpm.failure());
    SealRequest r = request("s");
    r.keyslot_number = " 007x";  // a leading number is enough; the token holds it converted
    r.session_key_alg = "";
    const std::string token = seal_secret_to_token(r);
    ASSERT_FALSE(token.empty());
    std::size_t at = 0;
    for (const char* key : {"\"enc\":", "\"iv\":", "\"kek-priv\":", "\"kek-pub\":", "\"keyslots\":[\"7\"]",
                            "\"pcr\":\"7,16\"", "\"pcr-bank\":\"sha256\"", "\"pin\":\"0\"",
                            "\"primary-hash-alg\":\"sha256\"", "\"primary-key-alg\":\"rsa\"",
                            "\"session-hash-alg\":\"sha256\"", "\"session-key-alg\":\"\"",
                            "\"type\":\"brix-tpm2\""}) {
        const auto found = token.find(key, at);
        ASSERT_NE(found, std::string::npos) << key << " in " << token;
        at = found;
    }
    EXPECT_EQ(token.find(' '), std::string::npos);
    EXPECT_EQ(token.front(), '{');
    EXPECT_EQ(token.back(), '}');
}

// Requests refused before anything is written or run: no TPM is needed to see them refused.
TEST(Seal, BadRequestsAreRefusedBeforeAnyFileIsWritten) {
    struct Case {
        std::string keyslot, pcr, pin_flag, line;
    };
    const Case cases[] = {
        {"", "7", "0", "error: failed to stoi: keyslot_number: , pcr_mumber 7"},
        {"x1", "7", "0", "error: failed to stoi: keyslot_number: x1, pcr_mumber 7"},
        {"1", "", "0", "error: failed to stoi: keyslot_number: 1, pcr_mumber "},
        {"99999999999", "7", "0", "error: failed to stoi: keyslot_number: 99999999999, pcr_mumber 7"},
        {"-1", "7", "0", "error: keyslot_number out of range: -1"},
        {"32", "7", "0", "error: keyslot_number out of range: 32"},
        {"1", "7", "2", "error: wrong pin: 2"},
        {"1", "7", "", "error: wrong pin: "},
    };
    for (const auto& c : cases) {
        SealRequest r = request("secret");
        r.keyslot_number = c.keyslot;
        r.pcr_list = c.pcr;
        r.pin_flag = c.pin_flag;
        bed::LogCapture log;
        EXPECT_EQ(seal_secret_to_token(r), "") << c.line;
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.line});
        EXPECT_FALSE(bed::exists("/tmp/secret.dat")) << c.line;
        EXPECT_FALSE(bed::exists("/tmp/iv.bin")) << c.line;
    }
}

// A failing tool ends the sealing with no token, and the clear-text secret is gone.
TEST(Seal, FailingToolLeavesNoSecretBehind) {
    bed::ToolPath tools(bed::ToolPath::first);
    tools.recorder("tpm2_pcrread", "", 1);
    tools.recorder("tpm2_startauthsession");
    tools.recorder("dd");
    EXPECT_EQ(seal_secret_to_token(request("secret")), "");
    EXPECT_FALSE(bed::exists("/tmp/secret.dat"));
    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], "tpm2_pcrread [sha256:7,16] [-o] [/tmp/pcr_val.bin]");
}

TEST(Seal, SecretFileIsOwnerOnlyAndNotWrittenThroughALink) {
    bed::write_file("/tmp/planted-target", "keep");
    bed::must("ln -s /tmp/planted-target /tmp/secret.dat");
    bed::ToolPath tools(bed::ToolPath::first);
    // dd sees the secret file as the sealing made it, then fails the sealing.
    tools.script("dd", "#!/bin/sh\nstat -c '%a %F' /tmp/secret.dat > /tmp/seen; cat /tmp/secret.dat >> /tmp/seen; exit 1\n");
    EXPECT_EQ(seal_secret_to_token(request("pw")), "");
    EXPECT_EQ(bed::read_file("/tmp/seen"), "600 regular file\npw");
    EXPECT_EQ(bed::read_file("/tmp/planted-target"), "keep");
}

TEST(AlgQuery, AnswersFromTheTpmsAlgorithmList) {
    bed::SoftTpm tpm;
    BED_REQUIRE(tpm.up(), tpm.failure());
    bed::LogCapture log;
    EXPECT_EQ(tpm2_alg_supported("aes", TPMA_ALGORITHM_SYMMETRIC), 0);
    EXPECT_EQ(tpm2_alg_supported("sha256", TPMA_ALGORITHM_HASH), 0);
    EXPECT_EQ(tpm2_alg_supported("aes", TPMA_ALGORITHM_HASH), -1);  // listed, but not as a hash
    EXPECT_EQ(tpm2_alg_supported("aes", 0), -1);
    EXPECT_EQ(tpm2_alg_supported("sm4", TPMA_ALGORITHM_SYMMETRIC), -1);  // this TPM lacks SM4
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(tpm2_alg_supported("AES", TPMA_ALGORITHM_SYMMETRIC), -1);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"error: alg not in candidates"});
}

TEST(AlgQuery, UnreachableTpmGivesTheStacksCode) {
    bed::LogCapture log;
    const int rc = tpm2_alg_supported("aes", TPMA_ALGORITHM_SYMMETRIC);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, -1);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"error: failed to initialize tpm esys ctx"});
}
