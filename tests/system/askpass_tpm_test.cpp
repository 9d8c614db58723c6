// brix-askpass on the TPM roads: the volume's passphrase sealed into a "brix-tpm2" token on the
// sandbox's software TPM, unsealed by the real program as the boot scripts run it.

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "bed/agent.h"
#include "bed/luks.h"
#include "bed/tpm.h"
#include "seal.h"
#include "state_files.h"

namespace {

using bed::AgentResult;
using bed::LuksVolume;

constexpr const char* VOLUME = "cryptroot";
constexpr const char* TPM_OPTIONS = "discard,tpm2-device=auto";
constexpr int POLICY_PCR = 16;

// Seals VOLUME_PASSWORD under a policy over PCR 16 (and the PIN, when one is given) and stores
// the token in the volume's header.
void seal_into_token(const LuksVolume& volume, const std::string& pin) {
    const SealRequest request{
        bed::PASSWORD_KEYSLOT, "rsa", "sha256", std::to_string(POLICY_PCR), "sha256", "aes", "sha256", pin,
        bed::VOLUME_PASSWORD,  pin.empty() ? "0" : "1",
    };
    const std::string token = seal_secret_to_token(request);
    ASSERT_NE(token, "");
    bed::import_token(volume.device(), 0, token);
}

class AgentTpm : public ::testing::Test {
protected:
    void SetUp() override {
        BED_REQUIRE(tpm_.up(), "software TPM: " + tpm_.failure());
    }

    bed::SoftTpm tpm_;
    LuksVolume volume_;
};

// Without a PIN nothing is asked: no splash daemon runs here, so a question would fail the call.
TEST_F(AgentTpm, TokenWithoutPinUnsealsWithoutAQuestion) {
    ASSERT_NO_FATAL_FAILURE(seal_into_token(volume_, ""));
    const AgentResult r = bed::run_key_script(bed::crypttab_env(VOLUME, volume_.uuid_spec(), TPM_OPTIONS));
    EXPECT_EQ(r.status, 0) << bed::agent_logs();
    EXPECT_EQ(r.out, bed::VOLUME_PASSWORD);
    EXPECT_TRUE(volume_.opens_with(r.out));
    EXPECT_EQ(bed::crypt_mode_file(), "tpm");
    EXPECT_EQ(bed::tries_file(), std::string(VOLUME) + " 1");
    EXPECT_EQ(bed::password_cache_file(), std::string(VOLUME) + " " + bed::VOLUME_PASSWORD);
    EXPECT_GE(bed::agent_log_count(), 1);
    EXPECT_EQ(bed::secrets_in_logs(), std::vector<std::string>{});
}

TEST_F(AgentTpm, PinTypedOnTheSplashUnseals) {
    BED_REQUIRE(bed::Plymouthd::installed(), "plymouthd is not installed");
    ASSERT_NO_FATAL_FAILURE(seal_into_token(volume_, bed::TPM_PIN));
    bed::Plymouthd splash;
    const auto env = bed::crypttab_env(VOLUME, volume_.uuid_spec(), TPM_OPTIONS);
    const std::string prompt = bed::pin_prompt(volume_.device());

    // A wrong PIN unseals nothing: the empty text goes out, and the call is counted.
    const AgentResult wrong = bed::run_answering(splash, {"none"}, env, prompt, "0000\r");
    EXPECT_EQ(wrong.status, 0);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(bed::password_cache_file(), std::string(VOLUME) + " ");

    const AgentResult right = bed::run_answering(splash, {"none"}, env, prompt, std::string(bed::TPM_PIN) + "\r");
    EXPECT_EQ(right.status, 0);
    EXPECT_EQ(right.out, bed::VOLUME_PASSWORD);
    EXPECT_TRUE(volume_.opens_with(right.out));
    EXPECT_EQ(bed::crypt_mode_file(), "tpm-pin");
    EXPECT_EQ(bed::tries_file(), std::string(VOLUME) + " 2");
    // The cache keeps the passphrase, never the PIN.
    EXPECT_EQ(bed::password_cache_file(), std::string(VOLUME) + " " + bed::VOLUME_PASSWORD);
    EXPECT_EQ(bed::secrets_in_logs(), std::vector<std::string>{});
}

// An unsealed passphrase that does not reach standard output whole fails the call, and the password
// cache keeps what it held. Each road is first run with its output read, to show that it unseals.
TEST_F(AgentTpm, UnsealedPassphraseThatDoesNotReachItsReaderFailsTheCall) {
    ASSERT_NO_FATAL_FAILURE(seal_into_token(volume_, ""));
    LuksVolume pin_volume;
    ASSERT_NO_FATAL_FAILURE(seal_into_token(pin_volume, bed::TPM_PIN));
    const std::string cache = std::string(VOLUME) + " " + bed::CACHED_PASSWORD;
    struct Road {
        const char* road;
        const LuksVolume& volume;
        std::optional<std::string> pin;  // typed on the splash
    };
    const Road roads[] = {
        {"TPM", volume_, std::nullopt},
        {"TPM with PIN", pin_volume, bed::TPM_PIN},
    };
    for (const auto& c : roads) {
        SCOPED_TRACE(c.road);
        const auto env = bed::crypttab_env(VOLUME, c.volume.device(), TPM_OPTIONS);
        auto splash = [&] {
            return c.pin ? std::make_unique<bed::FakePlymouth>(std::vector{bed::PlyReply::answer(*c.pin)}) : nullptr;
        };
        bed::write_file(PASSWORD_CACHE_FILE, cache);
        {
            const auto answering = splash();
            const AgentResult read = bed::run_key_script(env);
            ASSERT_EQ(read.status, 0) << bed::agent_logs();
            ASSERT_EQ(read.out, bed::VOLUME_PASSWORD);
        }
        for (const auto output : {bed::RefusingOutput::full_device, bed::RefusingOutput::closed_pipe,
                                  bed::RefusingOutput::closed_descriptor}) {
            SCOPED_TRACE(bed::describe(output));
            bed::write_file(PASSWORD_CACHE_FILE, cache);
            const auto answering = splash();
            const AgentResult r = bed::run_agent_into(output, {"none"}, env);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(bed::password_cache_file(), cache);
        }
    }
    EXPECT_EQ(bed::secrets_in_logs(), std::vector<std::string>{});
}

// After a PCR of the policy changed, the TPM unseals nothing: each call prints the empty text and
// is counted, and the sixth call in a row asks for the recovery key instead.
TEST_F(AgentTpm, ChangedPcrLeadsToTheRecoveryKey) {
    BED_REQUIRE(bed::Plymouthd::installed(), "plymouthd is not installed");
    ASSERT_NO_FATAL_FAILURE(seal_into_token(volume_, ""));
    bed::extend_pcr(POLICY_PCR);
    const auto env = bed::crypttab_env(VOLUME, volume_.device(), TPM_OPTIONS);
    for (int call = 1; call <= 5; ++call) {
        const AgentResult r = bed::run_key_script(env);
        EXPECT_EQ(r.status, 0) << "call " << call;
        EXPECT_EQ(r.out, "") << "call " << call;
        EXPECT_EQ(bed::tries_file(), std::string(VOLUME) + " " + std::to_string(call));
        EXPECT_EQ(bed::password_cache_file(), std::string(VOLUME) + " ");
    }
    bed::Plymouthd splash;
    const AgentResult r = bed::run_answering(splash, {"none"}, env, bed::recovery_prompt("/"),
                                             std::string(bed::VOLUME_RECOVERY_KEY) + "\r");
    EXPECT_EQ(r.status, 0) << bed::agent_logs();
    EXPECT_EQ(r.out, bed::VOLUME_RECOVERY_KEY);
    EXPECT_TRUE(volume_.opens_with(r.out));
    EXPECT_EQ(bed::tries_file(), std::string(VOLUME) + " 6");
    // The mode file keeps the word of the token's mode.
    EXPECT_EQ(bed::crypt_mode_file(), "tpm");
    EXPECT_EQ(bed::secrets_in_logs(), std::vector<std::string>{});
}

}  // namespace
