#include <gtest/gtest.h>

#include "bed/bed.h"
#include "bed/tpm.h"
#include "lockout.h"
#include "unseal.h"

namespace {

constexpr const char* LOCKOUT_TOOL = "/bin/tpm2_dictionarylockout";
constexpr const char* PIN = "4711";
constexpr const char* SECRET = "locked-out passphrase";
// Wrong PINs after which the software TPM refuses every authorisation.
constexpr int TRIES_BEFORE_LOCKOUT = 3;

// A TPM that has seen too many wrong PINs, with the key that they were tried on.
class Lockout : public testing::Test {
protected:
    void SetUp() override {
        BED_REQUIRE(tpm.up(), tpm.failure());
        for (const char* device : {"/dev/tpm0", "/dev/tcm0"}) {
            bed::must(std::string("rm -f ") + device);
        }
        request = bed::seal_passphrase({SECRET, "rsa", "sha256", "16", "sha256", "aes", "sha256", PIN}, "/run/bed/sealed");
    }

    bool unseals_with(const std::string& pin) {
        UnsealRequest attempt = request;
        attempt.pin = pin;
        std::string plaintext;
        return unseal_with_tpm2(attempt, plaintext) == 0 && plaintext == SECRET;
    }

    void lock_the_tpm() {
        ASSERT_TRUE(unseals_with(PIN));
        for (int i = 0; i < TRIES_BEFORE_LOCKOUT; ++i) {
            ASSERT_FALSE(unseals_with("0000"));
        }
        ASSERT_FALSE(unseals_with(PIN)) << "the TPM should be locked out now";
    }

    bed::SoftTpm tpm;
    bed::LogCapture log;
    UnsealRequest request;
};

// Without a TPM device node the reset starts nothing and the lockout stays; with "/dev/tpm0" the
// tool clears it and the right PIN opens the key again.
TEST_F(Lockout, ResetClearsTheLockoutWhenTheDeviceExists) {
    lock_the_tpm();
    reset_tpm_dictionary_lockout();
    EXPECT_FALSE(unseals_with(PIN));

    bed::write_file("/dev/tpm0", "");
    reset_tpm_dictionary_lockout();
    EXPECT_TRUE(unseals_with(PIN));
    EXPECT_FALSE(log.mentions(PIN));
}

// Once the owner has given the lockout hierarchy an authorisation, a reset without it cannot
// succeed and would lock that hierarchy as well; the reset leaves the TPM alone, and the owner can
// still clear the lockout with the authorisation.
TEST_F(Lockout, LockoutAuthorisationSetKeepsTheResetAway) {
    bed::must("tpm2_changeauth -c lockout lockout-secret");
    lock_the_tpm();
    bed::write_file("/dev/tpm0", "");
    reset_tpm_dictionary_lockout();
    EXPECT_FALSE(unseals_with(PIN));

    EXPECT_EQ(bed::sh("tpm2_dictionarylockout -c -p lockout-secret").status, 0)
        << "the lockout hierarchy should still be usable";
    EXPECT_TRUE(unseals_with(PIN));
}

// The stand-in over the lockout tool, removed again when the test ends.
class CountedLockoutTool {
public:
    CountedLockoutTool() {
        bed::bind_standin(LOCKOUT_TOOL, "#!/bin/sh\necho \"$*\" >>" + record + "\n");
    }
    ~CountedLockoutTool() { bed::sh(std::string("umount ") + LOCKOUT_TOOL); }
    CountedLockoutTool(const CountedLockoutTool&) = delete;
    CountedLockoutTool& operator=(const CountedLockoutTool&) = delete;

    std::string runs() const { return bed::exists(record) ? bed::read_file(record) : ""; }
    void forget() const { bed::sh("rm -f " + record); }

private:
    const std::string record = "/run/bed/lockout-runs";
};

struct DeviceCase {
    bool tpm0;
    bool tcm0;
    const char* runs;
};

// Either device node lets the tool run, once, with "-c"; without both nothing starts. No TPM
// answers here, so the question about the lockout authorisation fails and the tool runs as ever.
TEST(LockoutDevices, ToolRunsOnceWhenADeviceNodeExists) {
    CountedLockoutTool tool;
    const DeviceCase cases[] = {
        {false, false, ""},
        {true, false, "-c\n"},
        {false, true, "-c\n"},
        {true, true, "-c\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("tpm0 ") + (c.tpm0 ? "present" : "absent") + ", tcm0 " + (c.tcm0 ? "present" : "absent"));
        bed::must("rm -f /dev/tpm0 /dev/tcm0");
        if (c.tpm0) bed::write_file("/dev/tpm0", "");
        if (c.tcm0) bed::write_file("/dev/tcm0", "");
        tool.forget();
        bed::LogCapture log;
        reset_tpm_dictionary_lockout();
        EXPECT_EQ(tool.runs(), c.runs);
        EXPECT_TRUE(log.messages().empty());
    }
}

}  // namespace
