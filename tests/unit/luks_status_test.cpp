#include <gtest/gtest.h>

#include "luks_status.h"

namespace {

struct ClassifyCase {
    std::string mode;
    bool linear;
    bool crypt;
    LuksReencryptStatus expected;
};

// Every combination of segment kinds under each mode, and a mode the classification does not
// know. Only an encryption that has not reached a crypt segment may be rolled back.
const ClassifyCase CLASSIFY_CASES[] = {
    {"encrypt", false, false, REENCRYPT_NONE},
    {"encrypt", true, false, REENCRYPT_ENCRYPT_STARTED},
    {"encrypt", true, true, REENCRYPT_ENCRYPT_IN_PROGRESS},
    {"encrypt", false, true, REENCRYPT_NONE},
    {"decrypt", false, false, REENCRYPT_NONE},
    {"decrypt", false, true, REENCRYPT_DECRYPT_STARTED},
    {"decrypt", true, true, REENCRYPT_DECRYPT_IN_PROGRESS},
    {"decrypt", true, false, REENCRYPT_DECRYPTED},
    {"", false, false, REENCRYPT_NONE},
    {"", false, true, REENCRYPT_ENCRYPTED},
    {"", true, false, REENCRYPT_DECRYPTED},
    {"", true, true, REENCRYPT_NONE},
    {"reencrypt", true, false, REENCRYPT_NONE},
    {"reencrypt", false, true, REENCRYPT_NONE},
    {"Encrypt", true, false, REENCRYPT_NONE},
};

}  // namespace

TEST(LuksStatusClassify, ModeAndSegmentKinds) {
    for (const ClassifyCase& c : CLASSIFY_CASES) {
        EXPECT_EQ(classify_reencrypt_status(c.mode, c.linear, c.crypt), c.expected)
            << "mode \"" << c.mode << "\" linear " << c.linear << " crypt " << c.crypt;
    }
}

TEST(LuksStatusClassify, MetadataText) {
    const std::string encrypt_slot = R"("keyslots":{"0":{"type":"luks2"},"1":{"type":"reencrypt","mode":"encrypt"}})";
    const std::string started = R"({"segments":{"0":{"type":"linear"},"1":{"type":"crypt","flags":["backup-final"]}},)" +
                                encrypt_slot + "}";
    const std::string under_way = R"({"segments":{"0":{"type":"crypt"},"1":{"type":"linear"}},)" + encrypt_slot + "}";
    EXPECT_EQ(reencrypt_status_of_metadata(started), REENCRYPT_ENCRYPT_STARTED);
    EXPECT_EQ(reencrypt_status_of_metadata(under_way), REENCRYPT_ENCRYPT_IN_PROGRESS);
    EXPECT_EQ(reencrypt_status_of_metadata(R"({"segments":{"0":{"type":"crypt"}},"keyslots":{}})"), REENCRYPT_ENCRYPTED);
    // Texts the reader refuses give no status.
    EXPECT_EQ(reencrypt_status_of_metadata("{"), REENCRYPT_NONE);
    EXPECT_EQ(reencrypt_status_of_metadata(R"({"segments":{"0":{"type":"crypt"}}})"), REENCRYPT_NONE);
}
