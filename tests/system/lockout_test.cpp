#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <unistd.h>

#include "bed/bed.h"
#include "bed/fork_run.h"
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

// The D-Bus transport of the TPM stack reports an unreachable bus through GLib, on standard error,
// whatever TSS2_LOG says. It is the only line that does; a boot image carries the device
// transport alone and never sees it.
std::string without_dbus_transport_line(const std::string& text) {
    std::string kept;
    for (const std::string& line : bed::split_lines(text)) {
        const bool dbus_line = line.find("CRITICAL **") != std::string::npos &&
                               line.find("failed to allocate dbus proxy object") != std::string::npos;
        // GLib puts an empty line before its message.
        if (!line.empty() && !dbus_line) {
            kept += line + "\n";
        }
    }
    return kept;
}

// Standard error of a reset run in a child of its own (the TPM stack keeps its log settings for
// the process), with TSS2_LOG as its caller set it, or unset.
std::string stderr_of_reset(const std::optional<std::string>& tss2_log) {
    const std::string path = bed::image_path("stderr");
    const bed::Forked child = bed::run_forked([&] {
        if (!bed::redirect_stderr(path)) {
            return 1;
        }
        if (tss2_log) {
            setenv("TSS2_LOG", tss2_log->c_str(), 1);
        } else {
            unsetenv("TSS2_LOG");
        }
        reset_tpm_dictionary_lockout();
        return 0;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "");
    return without_dbus_transport_line(bed::read_file(path));
}

// A device node with no TPM behind it: the stack's question about the lockout authorisation fails
// without a word on the boot console, and the tool then runs with the caller's environment and
// keeps its own output. A caller who set TSS2_LOG gets the stack's lines as asked.
TEST(LockoutDevices, NoTpmLeavesStandardErrorToTheTool) {
    bed::bind_standin(LOCKOUT_TOOL, "#!/bin/sh\necho \"lockout tool: TSS2_LOG=${TSS2_LOG-unset}\" >&2\n");
    bed::must("rm -f /dev/tpm0 /dev/tcm0");
    bed::write_file("/dev/tpm0", "");

    EXPECT_EQ(stderr_of_reset(std::nullopt), "lockout tool: TSS2_LOG=unset\n");

    const std::string asked = stderr_of_reset("all+error");
    EXPECT_NE(asked.find("ERROR:tcti:"), std::string::npos) << asked;
    const std::string tool_line = "lockout tool: TSS2_LOG=all+error\n";
    ASSERT_GT(asked.size(), tool_line.size()) << asked;
    EXPECT_EQ(asked.substr(asked.size() - tool_line.size()), tool_line) << asked;
}

}  // namespace
