// Sealing a passphrase into a brix-tpm2 token, and the TPM's algorithm query. The proof of a
// sealing on the sandbox's software TPM is the unlock road: the token parses, unseals, and the
// real brix-askpass opens the volume with it. Stand-ins of the tpm2-tools show what the real TPM
// hides: the exact argument vectors, the exact token text, the failures, and the planted links.
// A fake TPM transport (bed/fake_tcti) shows the paging of the algorithm list and the SM4 choice.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <libcryptsetup.h>
#include <tss2/tss2_tpm2_types.h>

#include "alg_query.h"
#include "bed/agent.h"
#include "bed/bed.h"
#include "bed/tpm.h"
#include "seal.h"
#include "state_files.h"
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

// The request with a case's session algorithms, password and PIN flag.
SealRequest request(const std::string& secret, const std::string& session_key_alg,
                    const std::string& session_hash_alg, const std::string& password, const std::string& pin_flag) {
    SealRequest r = request(secret);
    r.session_key_alg = session_key_alg;
    r.session_hash_alg = session_hash_alg;
    r.password = password;
    r.pin_flag = pin_flag;
    return r;
}

// Unseals a token text as the unlock agent does: parse it, then replay its policy with the PIN.
int unseal_token(const std::string& token, const std::string& pin, std::string& plaintext) {
    const Tpm2TokenFields f = parse_tpm2_token(token);
    if (f.empty()) {
        return -2;
    }
    const UnsealRequest u{f.at("iv"),
                          f.at("kek-pub"),
                          f.at("kek-priv"),
                          f.at("enc"),
                          f.at("primary-key-alg"),
                          f.at("primary-hash-alg"),
                          f.at("pcr"),
                          f.at("pcr-bank"),
                          f.at("session-key-alg"),
                          f.at("session-hash-alg"),
                          pin};
    return unseal_with_tpm2(u, plaintext);
}

// The nine files the tools write, and the two the sealing writes itself.
const std::vector<std::string> TOOL_OUTPUTS = {
    "/tmp/session.dat", "/tmp/pcr_val.bin", "/tmp/policy.dat", "/tmp/primary.ctx", "/tmp/key.pub",
    "/tmp/key.priv",    "/tmp/key.name",    "/tmp/aes.ctx",    "/tmp/cipher.out",
};

// Blobs that the stand-ins write. The public blob is long enough for the encoder to break its line;
// the ciphertext holds a zero byte and bytes outside ASCII.
std::string pub_blob() {
    std::string bytes;
    for (int i = 0; i < 60; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    return bytes;
}
const std::string PRIV_BLOB = "priv";
const std::string ENC_BLOB("\xff\xfe\x00" "enc", 6);

// The tpm2-tools of the sealing as stand-ins first on PATH. Each appends its name and arguments,
// each in brackets, to a call record. Like the real tools, each writes its output files by
// following whatever stands at the path -- tpm2_create and tpm2_encryptdecrypt the blobs above,
// the others their own name -- and fails when an input file that an earlier step wrote is
// missing. The tool named failing records its call and exits 1, from its failing_call-th call on.
class StandinTools {
public:
    explicit StandinTools(const std::string& failing = "", int failing_call = 1) {
        const std::string blobs = bed::image_path("blobs");
        bed::must("mkdir -p " + bed::quote(blobs));
        bed::write_file(blobs + "/pub", pub_blob());
        bed::write_file(blobs + "/priv", PRIV_BLOB);
        bed::write_file(blobs + "/enc", ENC_BLOB);
        const auto from = [&](const std::string& blob) { return "cp " + bed::quote(blobs + "/" + blob) + " \"$2\""; };
        struct Tool {
            std::string name;
            std::vector<std::pair<std::string, std::string>> outputs;  // option, command writing "$2"
            std::vector<std::string> inputs;                            // options naming input files
        };
        const auto own = [](const std::string& name) { return "printf '%s' " + name + " >\"$2\""; };
        const Tool tools[] = {
            {"tpm2_startauthsession", {{"-S", own("session")}}, {}},
            {"tpm2_pcrread", {{"-o", own("pcr")}}, {}},
            {"tpm2_policypcr", {{"-L", own("policy")}}, {"-S", "-f"}},
            {"tpm2_policypassword", {{"-L", own("policy")}}, {"-S"}},
            {"tpm2_flushcontext", {}, {}},
            {"tpm2_createprimary", {{"-c", own("primary")}}, {}},
            {"tpm2_create", {{"-u", from("pub")}, {"-r", from("priv")}}, {"-C", "-L"}},
            {"tpm2_load", {{"-n", own("name")}, {"-c", own("context")}}, {"-C", "-u", "-r"}},
            {"tpm2_encryptdecrypt", {{"-o", from("enc")}}, {"--iv", "-c"}},
        };
        for (const Tool& tool : tools) {
            std::string text = "#!/bin/sh\n" + path_.record_call(tool.name);
            if (tool.name == failing) {
                text += "[ \"$(grep -c '^" + tool.name + " ' " + bed::quote(path_.record_file()) + ")\" -ge " +
                        std::to_string(failing_call) + " ] && exit 1\n";
            }
            text += "while [ $# -gt 1 ]; do\n  case \"$1\" in\n";
            for (const auto& [option, write] : tool.outputs) {
                text += "  " + option + ") " + write + " || exit 1 ;;\n";
            }
            for (const auto& option : tool.inputs) {
                text += "  " + option + ") [ -f \"$2\" ] || { echo \"" + tool.name + ": no $2\" >&2; exit 1; } ;;\n";
            }
            text += "  esac\n  shift\ndone\n";
            path_.script(tool.name, text);
        }
    }

    std::vector<std::string> calls() const { return path_.calls(); }

private:
    bed::ToolPath path_{bed::ToolPath::first};
};

// The ESAPI's default connection loads libtss2-tcti-default.so before any real TPM, and the
// dynamic loader reads LD_LIBRARY_PATH once, at start. So a test that talks to the fake TPM
// transport runs again as a child of itself, with the fake's directory on that path and
// BED_FAKE_TCTI_LOG naming the fake's request record; only the child makes the checks.
constexpr const char* FAKE_TCTI_LOG = "BED_FAKE_TCTI_LOG";

bool in_fake_tcti_child() {
    return std::getenv(FAKE_TCTI_LOG) != nullptr;
}

void run_in_fake_tcti_child() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const bed::Run child = bed::sh("env LD_LIBRARY_PATH=" + bed::quote(FAKE_TCTI_DIR) + " " + FAKE_TCTI_LOG + "=" +
                                   bed::quote(bed::image_path("fake-tcti")) + " timeout 300 " + bed::quote(self) +
                                   " --gtest_filter=" + bed::quote(name) + " 2>&1");
    EXPECT_EQ(child.status, 0) << child.out;
    // A filter that matched nothing would pass as well: the child must have run this very test.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << child.out;
}

// The requests the fake transport received since the last call, one line each.
std::vector<std::string> take_fake_tcti_requests() {
    const std::string path = std::getenv(FAKE_TCTI_LOG);
    std::vector<std::string> lines = bed::split_lines(bed::read_file(path));
    bed::write_file(path, "");
    return lines;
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
        const SealRequest r =
            request("pass phrase;$x", c.session_key_alg, c.session_hash_alg, c.password, c.pin_flag);
        bed::LogCapture log;
        const std::string token = seal_secret_to_token(r);
        ASSERT_FALSE(token.empty()) << c.what;
        EXPECT_FALSE(bed::exists("/tmp/secret.dat")) << c.what;
        // The software TPM lacks SM4: the key is an AES key.
        EXPECT_TRUE(log.mentions("tpm2_create -g sha256 -G aes -u /tmp/key.pub")) << c.what;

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

// A caller fills both requests by name, every field in the order the records declare them (the
// compiler refuses designated initialisers out of that order), and the road works on the real TPM:
// the token carries each policy field of the sealing unchanged, and the unsealing built from the
// token's fields and the PIN recovers the secret. The primary key and the PCRs hold values other
// than the defaults of the other tests, and another value in any of them stops the unsealing. (The
// session's hash algorithm must be the bank's: the policy digest is sized by the one and the key's
// name algorithm by the other.)
TEST(Seal, RequestsFilledByNameSealAndUnseal) {
    bed::SoftTpm tpm;
    BED_REQUIRE(tpm.up(), tpm.failure());
    const SealRequest seal{
        .keyslot_number = "3",
        .primary_key_alg = "ecc",
        .primary_hash_alg = "sha384",
        .pcr_list = "0,16",
        .pcr_bank = "sha256",
        .session_key_alg = "aes",
        .session_hash_alg = "sha256",
        .password = "2580",
        .secret = "filled by name",
        .pin_flag = "1",
    };
    const std::string token = seal_secret_to_token(seal);
    ASSERT_NE(token, "");

    const Tpm2TokenFields f = parse_tpm2_token(token);
    ASSERT_EQ(f.size(), 12u) << token;
    EXPECT_EQ(f.at("keyslot"), "3");
    EXPECT_EQ(f.at("primary-key-alg"), "ecc");
    EXPECT_EQ(f.at("primary-hash-alg"), "sha384");
    EXPECT_EQ(f.at("pcr"), "0,16");
    EXPECT_EQ(f.at("pcr-bank"), "sha256");
    EXPECT_EQ(f.at("session-key-alg"), "aes");
    EXPECT_EQ(f.at("session-hash-alg"), "sha256");
    EXPECT_EQ(f.at("pin"), "1");

    const UnsealRequest unseal{
        .iv_file = f.at("iv"),
        .public_file = f.at("kek-pub"),
        .private_file = f.at("kek-priv"),
        .ciphertext_file = f.at("enc"),
        .primary_key_alg = f.at("primary-key-alg"),
        .primary_hash_alg = f.at("primary-hash-alg"),
        .pcr_list = f.at("pcr"),
        .pcr_bank = f.at("pcr-bank"),
        .session_key_alg = f.at("session-key-alg"),
        .session_hash_alg = f.at("session-hash-alg"),
        .pin = "2580",
    };
    std::string plaintext;
    ASSERT_EQ(unseal_with_tpm2(unseal, plaintext), 0);
    EXPECT_EQ(plaintext, "filled by name");

    struct Case {
        const char* what;
        std::string UnsealRequest::*field;
        const char* value;
    };
    const Case cases[] = {
        {"primary key algorithm", &UnsealRequest::primary_key_alg, "rsa"},
        {"primary hash algorithm", &UnsealRequest::primary_hash_alg, "sha256"},
        {"PCR list", &UnsealRequest::pcr_list, "0"},
        {"PCR bank", &UnsealRequest::pcr_bank, "sha1"},
    };
    for (const Case& c : cases) {
        UnsealRequest other = unseal;
        other.*c.field = c.value;
        std::string ignored;
        EXPECT_EQ(unseal_with_tpm2(other, ignored), -1) << c.what;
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

// The whole road a user takes: seal the passphrase of keyslot 1, store the token in the volume's
// header, and let the real brix-askpass unlock it at boot -- without a PIN nothing is asked, with
// one the PIN is typed on the real splash.
TEST(Seal, SealedTokenInTheHeaderUnlocksThroughTheAgent) {
    bed::SoftTpm tpm;
    BED_REQUIRE(tpm.up(), tpm.failure());
    BED_REQUIRE(bed::Plymouthd::installed(), "plymouthd is not installed");
    struct Case {
        std::string name, pin, mode;
    };
    for (const Case& c : {Case{"rootnopin", "", "tpm"}, Case{"rootpin", bed::TPM_PIN, "tpm-pin"}}) {
        // A fresh boot: no state files, so no cached passphrase of the other case opens the volume.
        for (const char* file : {CRYPT_MODE_FILE, TRIES_CACHE_FILE, PASSWORD_CACHE_FILE}) {
            unlink(file);
        }
        bed::LuksVolume volume;
        SealRequest r = request(bed::VOLUME_PASSWORD);
        r.keyslot_number = bed::PASSWORD_KEYSLOT;
        r.pcr_list = "16";
        r.password = c.pin;
        r.pin_flag = c.pin.empty() ? "0" : "1";
        const std::string token = seal_secret_to_token(r);
        ASSERT_NE(token, "") << c.name;
        ASSERT_TRUE(add_tpm2_token(volume.device(), token)) << c.name;

        const Tpm2TokenFields f = parse_tpm2_token(find_tpm2_token_json(volume.device()));
        ASSERT_EQ(f.size(), 12u) << c.name;
        EXPECT_EQ(f.at("keyslot"), bed::PASSWORD_KEYSLOT) << c.name;
        EXPECT_EQ(f.at("pin"), r.pin_flag) << c.name;

        bed::Plymouthd splash;
        const auto env = bed::crypttab_env(c.name, volume.uuid_spec(), "discard,tpm2-device=auto");
        const bed::AgentResult result =
            c.pin.empty() ? bed::run_key_script(env)
                          : bed::run_answering(splash, {"none"}, env, bed::pin_prompt(volume.device()), c.pin + "\r");
        EXPECT_EQ(result.status, 0) << c.name << bed::agent_logs();
        EXPECT_EQ(result.out, bed::VOLUME_PASSWORD) << c.name;
        EXPECT_TRUE(volume.opens_with(result.out)) << c.name;
        EXPECT_EQ(splash.requests(), c.pin.empty() ? "" : "*") << c.name;
        EXPECT_EQ(bed::crypt_mode_file(), c.mode) << c.name;
        EXPECT_EQ(bed::secrets_in_logs(), std::vector<std::string>{}) << c.name;
    }
}

// Every step's argument vector, the steps of the password policy by the policy rule, and the log
// lines: the password reaches tpm2_create and the encryption's authorisation, never the log.
// No TPM is up, so the algorithm query fails and the key is an AES key.
TEST(Seal, ToolsRunWithTheirExactArguments) {
    struct Case {
        const char* what;
        std::string session_key_alg, session_hash_alg, password, pin_flag;
        std::vector<std::string> session_options;  // what both session starts get before "-S"
        bool password_policy;                      // both policies hold PolicyPassword
    };
    const Case cases[] = {
        {"PIN with session algorithms", "aes", "sha256", "12 34", "1", {"-G", "aes", "-g", "sha256"}, true},
        {"no PIN, no session algorithms: the password policy without a password", "", "", "", "0", {}, true},
        {"no PIN with a session key algorithm: no password policy", "aes", "", "", "0", {"-G", "aes"}, false},
    };
    for (const Case& c : cases) {
        // The session options as the call record shows them and as the log line does.
        std::string recorded;
        std::string logged;
        for (const std::string& option : c.session_options) {
            recorded += "[" + option + "] ";
            logged += option + " ";
        }
        const std::string password = c.password.empty() ? "" : " [-p] [" + c.password + "]";
        const std::string authorisation = c.password.empty() ? "" : "+" + c.password;
        const std::string policy_password = "tpm2_policypassword [-S] [/tmp/session.dat] [-L] [/tmp/policy.dat]";
        std::vector<std::string> calls = {
            "tpm2_startauthsession " + recorded + "[-S] [/tmp/session.dat]",
            "tpm2_pcrread [sha256:7,16] [-o] [/tmp/pcr_val.bin]",
            "tpm2_policypcr [-S] [/tmp/session.dat] [-l] [sha256:7,16] [-L] [/tmp/policy.dat] [-f] [/tmp/pcr_val.bin]",
            policy_password,
            "tpm2_flushcontext [/tmp/session.dat]",
            "tpm2_createprimary [-C] [o] [-g] [sha256] [-G] [rsa] [-c] [/tmp/primary.ctx]",
            "tpm2_create [-g] [sha256] [-G] [aes] [-u] [/tmp/key.pub] [-r] [/tmp/key.priv] [-C] [/tmp/primary.ctx] "
            "[-L] [/tmp/policy.dat]" + password,
            "tpm2_flushcontext [-t]",
            "tpm2_load [-C] [/tmp/primary.ctx] [-u] [/tmp/key.pub] [-r] [/tmp/key.priv] [-n] [/tmp/key.name] [-c] "
            "[/tmp/aes.ctx]",
            "tpm2_startauthsession [--policy-session] " + recorded + "[-S] [/tmp/session.dat]",
            "tpm2_pcrread [sha256:7,16] [-o] [/tmp/pcr_val.bin]",
            "tpm2_policypcr [-S] [/tmp/session.dat] [-l] [sha256:7,16] [-f] [/tmp/pcr_val.bin]",
            policy_password,
            "tpm2_encryptdecrypt [-Q] [--iv] [/tmp/iv.bin] [-c] [/tmp/aes.ctx] [-o] [/tmp/cipher.out] "
            "[/tmp/secret.dat] [-p] [session:/tmp/session.dat" + authorisation + "]",
            "tpm2_flushcontext [/tmp/session.dat]",
        };
        if (!c.password_policy) {
            std::erase(calls, policy_password);
        }
        const std::vector<std::string> log_lines = {
            "info: tpm2_startauthsession " + logged + "-S /tmp/session.dat",
            "error: failed to initialize tpm esys ctx",
            "info: tpm2_create -g sha256 -G aes -u /tmp/key.pub -r /tmp/key.priv -C /tmp/primary.ctx -L /tmp/policy.dat",
            "info: tpm2_startauthsession --policy-session " + logged + "-S /tmp/session.dat",
        };

        StandinTools tools;
        const SealRequest r = request("secret", c.session_key_alg, c.session_hash_alg, c.password, c.pin_flag);
        bed::LogCapture log;
        EXPECT_NE(seal_secret_to_token(r), "") << c.what;
        EXPECT_EQ(tools.calls(), calls) << c.what << bed::joined(tools.calls());
        EXPECT_EQ(log.messages(), log_lines) << c.what << bed::joined(log.messages());
        EXPECT_FALSE(bed::exists("/tmp/secret.dat")) << c.what;
    }
}

// The token text byte for byte: compact, keys in byte order, the encoder's line feeds as "\n"
// escapes, JSON escapes in the texts and a non-ASCII letter left as it is. The IV is random: it is
// the content of /tmp/iv.bin, sixteen bytes, new for every sealing.
TEST(Seal, TokenTextIsExactlyAsWritten) {
    StandinTools tools;
    SealRequest r = request("secret");
    r.keyslot_number = "3";
    r.primary_key_alg = "rsa\xc3\xa9";
    r.session_hash_alg = "sh\"a\\256\x01";
    const std::string expected =
        R"({"enc":"//4AZW5j\n","iv":"@IV@","kek-priv":"cHJpdg==\n",)"
        R"("kek-pub":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1\nNjc4OTo7\n",)"
        R"("keyslots":["3"],"pcr":"7,16","pcr-bank":"sha256","pin":"0","primary-hash-alg":"sha256",)"
        "\"primary-key-alg\":\"rsa\xc3\xa9\","
        R"("session-hash-alg":"sh\"a\\256\u0001","session-key-alg":"aes","type":"brix-tpm2"})";

    const std::string token = seal_secret_to_token(r);
    const std::string iv = bed::read_file("/tmp/iv.bin");
    EXPECT_EQ(iv.size(), 16u);
    // The independent coreutils encoder, with the stream encoder's line length.
    const std::string iv_text = bed::replace_all(bed::must("base64 -w 72 /tmp/iv.bin"), "\n", "\\n");
    EXPECT_EQ(token, bed::replace_all(expected, "@IV@", iv_text));

    EXPECT_NE(seal_secret_to_token(r), "");
    EXPECT_NE(bed::read_file("/tmp/iv.bin"), iv);
}

// Requests that pass the checks reach the tools, and "keyslots" holds the converted number.
TEST(Seal, AcceptedKeyslotTextsReachTheTools) {
    struct Case {
        std::string keyslot, pcr, keyslots;
    };
    const int highest = crypt_keyslot_max(CRYPT_LUKS2) - 1;
    const Case cases[] = {
        {std::to_string(highest), "7", std::to_string(highest)},
        {"5abc", "7", "5"},        // trailing characters after the number
        {" +007", "7,16", "7"},    // blanks, a sign and leading zeros
        {"0", "16", "0"},          // the lowest keyslot
    };
    for (const Case& c : cases) {
        StandinTools tools;
        SealRequest r = request("secret");
        r.keyslot_number = c.keyslot;
        r.pcr_list = c.pcr;
        const Tpm2TokenFields f = parse_tpm2_token(seal_secret_to_token(r));
        EXPECT_EQ(tools.calls().size(), 13u) << c.keyslot;
        ASSERT_EQ(f.size(), 12u) << c.keyslot;
        EXPECT_EQ(f.at("keyslot"), c.keyslots);
        EXPECT_EQ(f.at("pcr"), c.pcr);
    }
}

// Requests refused before anything is written or run: no TPM is needed to see them refused.
TEST(Seal, BadRequestsAreRefusedBeforeAnyFileIsWritten) {
    struct Case {
        std::string keyslot, pcr, pin_flag, line;
    };
    const std::string max = std::to_string(crypt_keyslot_max(CRYPT_LUKS2));
    const Case cases[] = {
        {"", "7", "0", "error: failed to stoi: keyslot_number: , pcr_mumber 7"},
        {"x1", "7", "0", "error: failed to stoi: keyslot_number: x1, pcr_mumber 7"},
        {"1", "", "0", "error: failed to stoi: keyslot_number: 1, pcr_mumber "},
        {"1", "x7", "0", "error: failed to stoi: keyslot_number: 1, pcr_mumber x7"},
        {"99999999999", "7", "0", "error: failed to stoi: keyslot_number: 99999999999, pcr_mumber 7"},
        {"-1", "7", "0", "error: keyslot_number out of range: -1"},
        {max, "7", "0", "error: keyslot_number out of range: " + max},
        {"1", "7", "2", "error: wrong pin: 2"},
        {"1", "7", "", "error: wrong pin: "},
    };
    StandinTools tools;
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
    EXPECT_EQ(tools.calls(), std::vector<std::string>{});
}

// Whichever tool fails, the sealing ends there with no token, and the clear-text secret is gone.
TEST(Seal, FailingToolEndsTheSealingAndLeavesNoSecretBehind) {
    struct Case {
        std::string tool;
        int failing_call;   // of this tool
        std::size_t calls;  // of all tools; the failing call is the last one made
    };
    const Case cases[] = {
        {"tpm2_startauthsession", 1, 1}, {"tpm2_pcrread", 1, 2},        {"tpm2_policypcr", 1, 3},
        {"tpm2_policypassword", 1, 4},   {"tpm2_flushcontext", 1, 5},   {"tpm2_createprimary", 1, 6},
        {"tpm2_create", 1, 7},           {"tpm2_flushcontext", 2, 8},   {"tpm2_load", 1, 9},
        {"tpm2_startauthsession", 2, 10}, {"tpm2_pcrread", 2, 11},      {"tpm2_policypcr", 2, 12},
        {"tpm2_policypassword", 2, 13},  {"tpm2_encryptdecrypt", 1, 14}, {"tpm2_flushcontext", 3, 15},
    };
    for (const Case& c : cases) {
        StandinTools tools(c.tool, c.failing_call);
        SealRequest r = request("secret");
        r.session_key_alg = "";  // with the password policy: every tool runs
        EXPECT_EQ(seal_secret_to_token(r), "") << c.tool;
        EXPECT_FALSE(bed::exists("/tmp/secret.dat")) << c.tool;
        const auto calls = tools.calls();
        ASSERT_EQ(calls.size(), c.calls) << c.tool << bed::joined(calls);
        EXPECT_EQ(calls.back().rfind(c.tool + " ", 0), 0u) << c.tool << bed::joined(calls);
    }
}

// A tool that ends well but writes no output: the token never takes a stale file from an
// earlier sealing.
TEST(Seal, StaleCiphertextIsNeverSealed) {
    bed::write_file("/tmp/cipher.out", "old ciphertext");
    StandinTools tools;
    bed::ToolPath empty(bed::ToolPath::first);  // first on PATH, before the stand-ins
    empty.script("tpm2_encryptdecrypt", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(seal_secret_to_token(request("secret")), "");
    EXPECT_FALSE(bed::exists("/tmp/cipher.out"));
    EXPECT_FALSE(bed::exists("/tmp/secret.dat"));
}

// The secret file as the first tool sees it: the passphrase alone, owner-only, a new regular file
// (not the planted link), next to a sixteen-byte IV file written the same way.
TEST(Seal, SecretAndIvFilesAreNewFilesNotPlantedLinks) {
    bed::write_file("/tmp/planted-target", "keep");
    bed::must("ln -s /tmp/planted-target /tmp/secret.dat && ln -s /tmp/planted-target /tmp/iv.bin");
    bed::ToolPath tools(bed::ToolPath::first);
    tools.script("tpm2_startauthsession",
                 "#!/bin/sh\nstat -c '%a %F' /tmp/secret.dat > /tmp/seen; cat /tmp/secret.dat >> /tmp/seen\n"
                 "stat -c '%F %s' /tmp/iv.bin >> /tmp/seen; exit 1\n");
    EXPECT_EQ(seal_secret_to_token(request("pw")), "");
    EXPECT_EQ(bed::read_file("/tmp/seen"), "600 regular file\npwregular file 16\n");
    EXPECT_EQ(bed::read_file("/tmp/planted-target"), "keep");
    EXPECT_FALSE(bed::exists("/tmp/secret.dat"));
}

// Links planted at every fixed work path before a sealing: the tools (which, like the real ones,
// write through whatever stands at their output paths) never write into the links' targets.
TEST(Seal, WorkFilesAreNeverWrittenThroughPlantedLinks) {
    std::vector<std::string> planted = TOOL_OUTPUTS;
    planted.insert(planted.end(), {"/tmp/secret.dat", "/tmp/iv.bin"});
    bed::must("mkdir -p /tmp/targets");
    for (const auto& path : planted) {
        const std::string target = "/tmp/targets/" + path.substr(5);
        bed::write_file(target, "keep");
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    }
    StandinTools tools;
    SealRequest r = request("secret");
    r.session_key_alg = "";  // with the password policy: policy.dat is written three times
    EXPECT_NE(seal_secret_to_token(r), "");
    for (const auto& path : planted) {
        EXPECT_EQ(bed::read_file("/tmp/targets/" + path.substr(5)), "keep") << path;
        struct stat st{};
        if (path == "/tmp/secret.dat") {
            EXPECT_NE(lstat(path.c_str(), &st), 0);
        } else {
            ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        }
    }
    EXPECT_EQ(bed::read_file("/tmp/key.pub"), pub_blob());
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

// No TPM is up: a known name gets the stack's own code, a name outside the table (letter case
// counts) gets -1 without any attempt to reach the TPM.
TEST(AlgQuery, UnreachableTpmGivesTheStacksCodeAndUnknownNamesNeverAsk) {
    bed::LogCapture log;
    const int rc = tpm2_alg_supported("aes", TPMA_ALGORITHM_SYMMETRIC);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, -1);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"error: failed to initialize tpm esys ctx"});
    log.clear();
    for (const char* name : {"AES", "Sm4", "", "aes "}) {
        EXPECT_EQ(tpm2_alg_supported(name, TPMA_ALGORITHM_SYMMETRIC), -1) << name;
    }
    EXPECT_EQ(log.messages(), std::vector<std::string>(4, "error: alg not in candidates"));
}

// A TPM that pages its algorithm list (the fake transport: three entries per answer, moreData set
// while more follow) is asked again from the identifier after the last one returned, until the
// algorithm turns up or the list ends -- never twice for the same page.
TEST(AlgQuery, PagedListIsWalkedFromTheLastIdentifier) {
    if (!in_fake_tcti_child()) {
        run_in_fake_tcti_child();
        return;
    }
    const std::vector<std::string> first = {"GetCapability ALGS 1 127"};
    const std::vector<std::string> two = {"GetCapability ALGS 1 127", "GetCapability ALGS 7 127"};
    const std::vector<std::string> all = {"GetCapability ALGS 1 127", "GetCapability ALGS 7 127",
                                          "GetCapability ALGS 38 127"};
    struct Case {
        const char* name;
        std::int32_t mask;
        int result;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"aes", TPMA_ALGORITHM_SYMMETRIC, 0, first},
        {"sm4", TPMA_ALGORITHM_SYMMETRIC, 0, two},       // on the second page
        {"ecb", TPMA_ALGORITHM_ENCRYPTING, 0, all},      // on the last page
        {"sm4", TPMA_ALGORITHM_HASH, -1, all},           // listed without the wanted bit
        {"camellia", TPMA_ALGORITHM_SYMMETRIC, -1, all}, // not listed
        {"aes", 0, -1, all},                             // no bit wanted: never found
        {"SM4", TPMA_ALGORITHM_SYMMETRIC, -1, {}},       // not a table name: the TPM is not asked
    };
    take_fake_tcti_requests();
    for (const Case& c : cases) {
        EXPECT_EQ(tpm2_alg_supported(c.name, c.mask), c.result) << c.name << " " << c.mask;
        EXPECT_EQ(take_fake_tcti_requests(), c.requests) << c.name << " " << c.mask;
    }
}

// A TPM that offers SM4 as a block cipher gets an SM4 key.
TEST(Seal, KeyIsSm4WhereTheTpmOffersIt) {
    if (!in_fake_tcti_child()) {
        run_in_fake_tcti_child();
        return;
    }
    StandinTools tools;
    SealRequest r = request("secret");
    r.password = "4711";
    r.pin_flag = "1";
    bed::LogCapture log;
    EXPECT_NE(seal_secret_to_token(r), "");
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "info: tpm2_startauthsession -G aes -g sha256 -S /tmp/session.dat",
                  "info: tpm2_create -g sha256 -G sm4 -u /tmp/key.pub -r /tmp/key.priv -C /tmp/primary.ctx -L "
                  "/tmp/policy.dat",
                  "info: tpm2_startauthsession --policy-session -G aes -g sha256 -S /tmp/session.dat",
              }));
    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 15u);
    EXPECT_EQ(calls[6],
              "tpm2_create [-g] [sha256] [-G] [sm4] [-u] [/tmp/key.pub] [-r] [/tmp/key.priv] [-C] [/tmp/primary.ctx] "
              "[-L] [/tmp/policy.dat] [-p] [4711]");
    EXPECT_EQ(take_fake_tcti_requests(),
              (std::vector<std::string>{"GetCapability ALGS 1 127", "GetCapability ALGS 7 127"}));
}
