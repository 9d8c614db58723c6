// The LUKS2 device handle on real headers made by cryptsetup: what it loads, what it refuses,
// what it logs. Under the sanitizer build these tests also show that a context is freed once.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libcryptsetup.h>

#include "bed/bed.h"
#include "bed/log_capture.h"
#include "bed/luks.h"
#include "luks_device.h"

namespace {

// Every test reads what the handle logs.
class LuksDeviceTest : public testing::Test {
protected:
    bed::LogCapture log;
};

bool accepts(crypt_device* cd, const std::string& passphrase) {
    return crypt_activate_by_passphrase(cd, nullptr, CRYPT_ANY_SLOT, passphrase.data(), passphrase.size(), 0) >= 0;
}

TEST_F(LuksDeviceTest, LoadsALuks2HeaderThatThePassphraseTestUses) {
    const std::string image = bed::image_path("luks2");
    bed::make_luks2_image(image, 20, {"pw0", "pw1"});
    // The agent hands the handle a block device.
    bed::LoopFile loop(image, 20 << 20);
    const std::string uuid = bed::must("cryptsetup luksUUID " + loop.loop);
    {
        LuksDevice device(loop.loop);
        ASSERT_TRUE(device.load());
        crypt_device* cd = device.handle();
        ASSERT_NE(cd, nullptr);
        EXPECT_STREQ(crypt_get_type(cd), CRYPT_LUKS2);
        EXPECT_EQ(std::string(crypt_get_uuid(cd)) + "\n", uuid);
        EXPECT_TRUE(accepts(cd, "pw1"));
        EXPECT_TRUE(accepts(cd, "pw0"));
        EXPECT_FALSE(accepts(cd, "pw2"));
    }
    EXPECT_TRUE(log.messages().empty());
}

// A handle loaded again holds one context, the new one: the first is freed, which the sanitizer
// build's leak check sees.
TEST_F(LuksDeviceTest, LoadingAgainReplacesTheContext) {
    const std::string image = bed::image_path("luks2");
    bed::make_luks2_image(image, 20, {"pw0"});
    LuksDevice device(image);
    ASSERT_TRUE(device.load());
    ASSERT_TRUE(device.load());
    ASSERT_NE(device.handle(), nullptr);
    EXPECT_TRUE(accepts(device.handle(), "pw0"));
    EXPECT_TRUE(log.messages().empty());
}

// Devices that give no usable handle: the load fails with one error line, and a context that
// libcryptsetup did create stays in the handle until it ends.
TEST_F(LuksDeviceTest, RefusesWhatIsNotLuks2) {
    struct Case {
        std::string kind;
        std::string make;  // shell command that makes the device at $DEV ("" = none)
        std::string logged;  // the one line, "level: message"
        bool has_context;
    };
    const Case cases[] = {
        {"luks1", "truncate -s 20M $DEV && printf 'pw\\n' | cryptsetup luksFormat --type luks1 "
                  "--pbkdf pbkdf2 --pbkdf-force-iterations 1000 --batch-mode $DEV",
         "error: failed to load cd", true},
        {"ext4", "truncate -s 20M $DEV && mkfs.ext4 -q -F $DEV", "error: failed to load cd", true},
        {"zeros", "truncate -s 20M $DEV", "error: failed to load cd", true},
        {"missing", "", "error: failed to init cd", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string image = bed::image_path(c.kind);
        if (!c.make.empty()) {
            bed::must("DEV=" + bed::quote(image) + "; " + c.make + " >/dev/null");
        }
        log.clear();
        {
            LuksDevice device(image);
            EXPECT_FALSE(device.load());
            EXPECT_EQ(device.handle() != nullptr, c.has_context);
            EXPECT_EQ(log.messages(), std::vector<std::string>{c.logged});
        }
        // Ending the handle adds nothing to the log.
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.logged});
    }
}

// The bed helper's promise to the other tests: each passphrase opens its own keyslot.
TEST(LuksBed, ImageOpensWithEachPassphraseAndNoOther) {
    const std::string image = bed::image_path("luks2");
    bed::make_luks2_image(image, 20, {"", "second", "third one"});
    EXPECT_TRUE(bed::opens_with(image, ""));
    EXPECT_TRUE(bed::opens_with(image, "second"));
    EXPECT_TRUE(bed::opens_with(image, "third one"));
    EXPECT_FALSE(bed::opens_with(image, "third"));
    // Fast key derivation in all three keyslots.
    EXPECT_EQ(bed::must("cryptsetup luksDump " + image + " | grep -c 'PBKDF: *pbkdf2'"), "3\n");
}

}  // namespace
