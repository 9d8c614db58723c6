#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "bed/bed.h"
#include "bed/tpm.h"
#include "unseal.h"

namespace {

constexpr const char* UNTOUCHED = "untouched output";

// The files the tools of an unsealing write, with fixed names in world-writable /tmp.
const std::vector<std::string> WORK_FILES = {
    "/tmp/session.dat", "/tmp/policy.dat", "/tmp/primary.ctx", "/tmp/key.name", "/tmp/key.ctx",
};

struct PolicyCase {
    const char* what;
    const char* session_key_alg;
    const char* session_hash_alg;
    const char* pin;
};

class Unseal : public testing::Test {
protected:
    void SetUp() override { BED_REQUIRE(tpm.up(), tpm.failure()); }

    std::string sealed_dir() { return "/run/bed/sealed-" + std::to_string(++sealed_); }

    bed::SoftTpm tpm;
    bed::LogCapture log;
    int sealed_ = 0;
};

// Sealed and unsealed by the policy rule each way: the password policy joins the PCR policy when
// there is no session key algorithm or when there is a PIN. A unsealing that got the rule wrong
// replays another policy than the key's and fails.
TEST_F(Unseal, RoundTripsUnderThePolicyRule) {
    const PolicyCase cases[] = {
        {"no session algorithms, no PIN", "", "", ""},
        {"session hash only, no PIN", "", "sha256", ""},
        {"both session algorithms, no PIN", "aes", "sha256", ""},
        {"both session algorithms, PIN", "aes", "sha256", "2468"},
        {"session key only, PIN with blanks, quotes and plus", "aes", "", "a b \"c\" 'd'+e"},
        {"no session algorithms, PIN", "", "", "1357"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string secret = std::string("secret of ") + c.what;
        const UnsealRequest request = bed::seal_passphrase(
            {secret, "rsa", "sha256", "7,16", "sha256", c.session_key_alg, c.session_hash_alg, c.pin}, sealed_dir());

        std::string plaintext = UNTOUCHED;
        bed::StdoutCapture out;
        const int result = unseal_with_tpm2(request, plaintext);
        // The tools print YAML on their standard output; the agent's carries the passphrase.
        EXPECT_EQ(out.take(), "");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(plaintext, secret);

        if (!request.pin.empty()) {
            UnsealRequest wrong = request;
            wrong.pin = request.pin + "0";
            EXPECT_EQ(unseal_with_tpm2(wrong, plaintext), -1);
            UnsealRequest none = request;
            none.pin = "";
            EXPECT_EQ(unseal_with_tpm2(none, plaintext), -1);
            // Wrong PINs count against the dictionary-attack protection; keep the TPM unlocked.
            bed::must("tpm2_dictionarylockout -c");
        } else if (!request.session_key_alg.empty()) {
            // A PIN for a key that has none adds a password policy that the key was not bound to.
            UnsealRequest extra = request;
            extra.pin = "1";
            EXPECT_EQ(unseal_with_tpm2(extra, plaintext), -1);
        }
        if (!request.pin.empty()) {
            EXPECT_FALSE(log.mentions(request.pin));
        }
    }
}

// The policy binds the PCRs of its list and no others.
TEST_F(Unseal, OnlyAPcrOfThePolicyStopsIt) {
    const UnsealRequest request = bed::seal_passphrase({"pcr-bound", "rsa", "sha256", "7,16", "sha256", "", "", ""},
                                                       sealed_dir());
    std::string plaintext;
    bed::extend_pcr(23);
    EXPECT_EQ(unseal_with_tpm2(request, plaintext), 0);
    EXPECT_EQ(plaintext, "pcr-bound");
    bed::extend_pcr(16);
    EXPECT_EQ(unseal_with_tpm2(request, plaintext), -1);
}

// The plaintext is the first line of the decrypted bytes: a carriage return and a NUL byte stay,
// the line feed and everything after it go.
TEST_F(Unseal, PlaintextIsTheFirstLineOfTheDecryption) {
    const std::string secret("pass\r word\0x\nsecond line\nthird\n", 31);
    const UnsealRequest request = bed::seal_passphrase({secret, "rsa", "sha256", "16", "sha256", "aes", "sha256", ""},
                                                       sealed_dir());
    std::string plaintext;
    ASSERT_EQ(unseal_with_tpm2(request, plaintext), 0);
    EXPECT_EQ(plaintext, std::string("pass\r word\0x", 12));
}

// A tool that is not on PATH, or not executable, is a failed step: no exception, and the output
// text keeps what it held unless the decryption itself had started. Only the session flush may be
// missing without changing the result.
TEST_F(Unseal, MissingToolFailsWithoutTouchingTheOutput) {
    const UnsealRequest request = bed::seal_passphrase({"tool-check", "rsa", "sha256", "16", "sha256", "", "", ""},
                                                       sealed_dir());
    for (const auto& missing : bed::UNSEAL_TOOLS) {
        for (const bool present_but_not_executable : {false, true}) {
            SCOPED_TRACE(missing + (present_but_not_executable ? " not executable" : " missing"));
            bed::ToolPath tools(bed::ToolPath::only);
            for (const auto& tool : bed::UNSEAL_TOOLS) {
                if (tool != missing) {
                    tools.link(tool);
                }
            }
            if (present_but_not_executable) {
                bed::write_file(tools.dir + "/" + missing, "#!/bin/sh\nexit 0\n");
            }
            std::string plaintext = UNTOUCHED;
            int result = 1;
            EXPECT_NO_THROW(result = unseal_with_tpm2(request, plaintext));
            if (missing == "tpm2_flushcontext") {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(plaintext, "tool-check");
            } else {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(plaintext, UNTOUCHED);
            }
        }
    }
}

// Links planted at every work path before an unsealing, pointing outside /tmp: the real tools
// write through whatever stands at their output paths, so each path is cleared before the step
// that writes it. The unsealing still works, no target changes, and the work files are our own.
TEST_F(Unseal, WorkFilesAreNeverWrittenThroughPlantedLinks) {
    // No session algorithms: the password policy runs too, and writes the policy file.
    const UnsealRequest request =
        bed::seal_passphrase({"past the links", "rsa", "sha256", "16", "sha256", "", "", ""}, sealed_dir());
    bed::must("mkdir -p /run/bed/targets");
    for (const auto& path : WORK_FILES) {
        const std::string target = "/run/bed/targets/" + path.substr(5);
        bed::write_file(target, "keep");
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    }
    std::string plaintext;
    EXPECT_EQ(unseal_with_tpm2(request, plaintext), 0);
    EXPECT_EQ(plaintext, "past the links");
    for (const auto& path : WORK_FILES) {
        EXPECT_EQ(bed::read_file("/run/bed/targets/" + path.substr(5)), "keep") << path;
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    }
}

// A request for the stand-in tools, which open none of its files.
const UnsealRequest STANDIN_REQUEST{"iv", "pub", "priv", "enc", "rsa", "sha256", "16", "sha256", "", "", ""};

struct ArgvCase {
    const char* what;
    const char* session_key_alg;
    const char* session_hash_alg;
    const char* pin;
    const char* start_session;  // the recorded call of tpm2_startauthsession
    bool password_policy;
    const char* authorisation;
};

// Stand-ins for every tool, first on PATH, record their argument vectors and chatter on their
// standard output: each field is one argument, the policy rule decides the password step, the log
// names every step but never the PIN, and not a byte of the chatter reaches our standard output.
TEST(UnsealSteps, ArgumentVectorsLogAndQuietStdout) {
    const ArgvCase cases[] = {
        {"no session algorithms, no PIN", "", "", "",
         "tpm2_startauthsession [--policy-session] [-S] [/tmp/session.dat]", true, "session:/tmp/session.dat"},
        {"session hash only", "", "sha384", "",
         "tpm2_startauthsession [--policy-session] [-g] [sha384] [-S] [/tmp/session.dat]", true,
         "session:/tmp/session.dat"},
        {"both session algorithms, no PIN", "aes", "sha256", "",
         "tpm2_startauthsession [--policy-session] [-G] [aes] [-g] [sha256] [-S] [/tmp/session.dat]", false,
         "session:/tmp/session.dat"},
        {"session key only, awkward PIN", "aes", "", "p w \"q\" 'r'+s",
         "tpm2_startauthsession [--policy-session] [-G] [aes] [-S] [/tmp/session.dat]", true,
         "session:/tmp/session.dat+p w \"q\" 'r'+s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bed::ToolPath tools;
        for (const auto& tool : bed::UNSEAL_TOOLS) {
            tools.recorder(tool, tool == "tpm2_encryptdecrypt" ? "the passphrase\nmore\n" : "chatter of " + tool + "\n");
        }
        UnsealRequest request{"/d/iv file", "/d/pub file", "/d/priv file", "/d/cipher file", "ecc", "sha384",
                              "0,7", "sha1", c.session_key_alg, c.session_hash_alg, c.pin};
        bed::LogCapture log;
        std::string plaintext;
        bed::StdoutCapture out;
        const int result = unseal_with_tpm2(request, plaintext);
        EXPECT_EQ(out.take(), "");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(plaintext, "the passphrase");

        std::vector<std::string> calls{c.start_session,
                                       "tpm2_policypcr [-S] [/tmp/session.dat] [-l] [sha1:0,7]"};
        if (c.password_policy) {
            calls.push_back("tpm2_policypassword [-S] [/tmp/session.dat] [-L] [/tmp/policy.dat]");
        }
        calls.push_back("tpm2_createprimary [-C] [o] [-g] [sha384] [-G] [ecc] [-c] [/tmp/primary.ctx]");
        calls.push_back("tpm2_load [-C] [/tmp/primary.ctx] [-u] [/d/pub file] [-r] [/d/priv file] [-n] "
                        "[/tmp/key.name] [-c] [/tmp/key.ctx]");
        calls.push_back("tpm2_encryptdecrypt [-Q] [--iv] [/d/iv file] [-c] [/tmp/key.ctx] [-d] [/d/cipher file] [-p] [" +
                        std::string(c.authorisation) + "]");
        calls.push_back("tpm2_flushcontext [/tmp/session.dat]");
        EXPECT_EQ(tools.calls(), calls);

        // The log line of a step is its call with blanks between the arguments; the decryption's
        // is its bare name.
        std::vector<std::string> lines;
        for (const auto& call : calls) {
            std::string line = "info: ";
            if (call.rfind("tpm2_encryptdecrypt", 0) == 0) {
                line += "tpm2_encryptdecrypt";
            } else {
                for (const char ch : call) {
                    if (ch != '[' && ch != ']') {
                        line += ch;
                    }
                }
            }
            lines.push_back(line);
        }
        EXPECT_EQ(log.messages(), lines);
        if (!request.pin.empty()) {
            EXPECT_FALSE(log.mentions(request.pin));
        }
    }
}

struct OutputCase {
    const char* what;
    std::string decrypt_script;  // body of the tpm2_encryptdecrypt stand-in
    int flush_status;
    int result;
    std::string plaintext;
};

// What the decryption step prints decides the plaintext; its exit status alone decides success,
// and the session flush cannot undo a success.
TEST(UnsealSteps, OutputOfTheDecryptionStep) {
    const OutputCase cases[] = {
        {"several lines, carriage return kept", "printf 'pw\\r\\nsecond\\nthird\\n'", 0, 0, "pw\r"},
        {"NUL byte kept", "printf 'a\\000b\\n'", 0, 0, std::string("a\0b", 3)},
        {"no line feed at all", "printf 'whole'", 0, 0, "whole"},
        {"no output", "true", 0, 0, ""},
        {"failed after printing", "printf 'partial\\nrest'; exit 1", 0, -1, "partial"},
        {"killed by a signal", "printf 'half'; kill -KILL $$", 0, -1, "half"},
        {"flush fails", "printf 'kept\\n'", 3, 0, "kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bed::ToolPath tools;
        for (const auto& tool : bed::UNSEAL_TOOLS) {
            tools.recorder(tool, "", tool == "tpm2_flushcontext" ? c.flush_status : 0);
        }
        tools.script("tpm2_encryptdecrypt", "#!/bin/sh\n" + c.decrypt_script + "\n");
        bed::LogCapture log;
        std::string plaintext = UNTOUCHED;
        EXPECT_EQ(unseal_with_tpm2(STANDIN_REQUEST, plaintext), c.result);
        EXPECT_EQ(plaintext, c.plaintext);
    }
}

// A failing step ends the road: nothing after it runs, and the output text stays as it was.
TEST(UnsealSteps, FirstFailingStepEndsTheRoad) {
    for (std::size_t failing = 0; failing + 2 < bed::UNSEAL_TOOLS.size(); ++failing) {
        SCOPED_TRACE(bed::UNSEAL_TOOLS[failing]);
        bed::ToolPath tools;
        for (std::size_t i = 0; i < bed::UNSEAL_TOOLS.size(); ++i) {
            tools.recorder(bed::UNSEAL_TOOLS[i], "", i == failing ? 1 : 0);
        }
        bed::LogCapture log;
        std::string plaintext = UNTOUCHED;
        EXPECT_EQ(unseal_with_tpm2(STANDIN_REQUEST, plaintext), -1);
        EXPECT_EQ(plaintext, UNTOUCHED);
        const auto calls = tools.calls();
        ASSERT_EQ(calls.size(), failing + 1);
        EXPECT_EQ(calls.back().rfind(bed::UNSEAL_TOOLS[failing], 0), 0u);
        EXPECT_EQ(log.messages().size(), failing + 1);
    }
}

// A work path whose entry cannot be removed (a directory stands there) fails the step that writes
// it, as a failing tool does: the tool never runs, no later step runs, the output stays.
TEST(UnsealSteps, WorkPathThatCannotBeClearedFailsItsStep) {
    struct Case {
        const char* path;
        std::size_t steps_run;  // the steps before the one that writes the path
    };
    const Case cases[] = {
        {"/tmp/session.dat", 0}, {"/tmp/policy.dat", 2}, {"/tmp/primary.ctx", 3},
        {"/tmp/key.name", 4},    {"/tmp/key.ctx", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        bed::ToolPath tools;
        for (const auto& tool : bed::UNSEAL_TOOLS) {
            tools.recorder(tool);
        }
        bed::must(std::string("mkdir -p ") + c.path + "/inside");
        bed::LogCapture log;
        std::string plaintext = UNTOUCHED;
        EXPECT_EQ(unseal_with_tpm2(STANDIN_REQUEST, plaintext), -1);
        EXPECT_EQ(plaintext, UNTOUCHED);
        const auto calls = tools.calls();
        ASSERT_EQ(calls.size(), c.steps_run);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].rfind(bed::UNSEAL_TOOLS[i], 0), 0u) << calls[i];
        }
        // The last line names the step that failed.
        EXPECT_EQ(log.messages().size(), c.steps_run + 1);
        bed::must(std::string("rm -rf ") + c.path);
    }
}

}  // namespace
