// brix-askpass as the boot scripts run it: the real program on a real LUKS2 volume, questions on a
// real plymouthd, and the bytes it prints fed to the real cryptsetup.

#include <map>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "bed/agent.h"
#include "bed/entry_swapper.h"
#include "bed/fd_listing.h"
#include "bed/luks.h"
#include "bed/planted.h"
#include "bed/tpm.h"
#include "legacy_key.h"
#include "state_files.h"

namespace {

using bed::AgentResult;
using bed::LuksVolume;

constexpr const char* VOLUME = "cryptroot";
constexpr const char* OTHER_VOLUME = "cryptdata";
constexpr const char* STATUS_FILE = "/boot/brix-crypt/log/result";
constexpr const char* STATUS_BEFORE = "0|none";

void require_splash() {
    BED_REQUIRE(bed::Plymouthd::installed(), "plymouthd is not installed");
}

void write_status_file() {
    bed::must("mkdir -p /boot/brix-crypt/log");
    bed::write_file(STATUS_FILE, STATUS_BEFORE);
}

// Far above what one call takes (the sanitizer build included), far below what a file read
// without end fills before the memory cap (bed::memory_cap) stops it.
constexpr long PEAK_MEMORY_LIMIT_KIB = 256 * 1024;

// Every line of the agent's log files that holds text.
std::string log_lines_with(const std::string& text) {
    std::string found;
    for (const std::string& line : bed::split_lines(bed::agent_logs())) {
        if (line.find(text) != std::string::npos) {
            found += line + "\n";
        }
    }
    return found;
}

bool is_link(const std::string& path) {
    return bed::sh("test -L " + bed::quote(path)).status == 0;
}

// The content of a file that the agent should have written anew; a FIFO or a link left there is
// not read (the test would wait on the FIFO itself).
std::string written_file(const std::string& path) {
    if (bed::sh("test -f " + bed::quote(path) + " && ! test -L " + bed::quote(path)).status != 0) {
        return "(not a regular file of its own)";
    }
    return bed::read_file(path);
}

void expect_no_state_files() {
    EXPECT_EQ(bed::crypt_mode_file(), std::nullopt);
    EXPECT_EQ(bed::tries_file(), std::nullopt);
    EXPECT_EQ(bed::password_cache_file(), std::nullopt);
}

TEST(AgentCommandLine, OtherFormsPrintTheUsage) {
    LuksVolume volume(bed::EmptyKeyslot::present);
    const auto env = bed::crypttab_env(VOLUME, volume.device());
    const std::vector<std::vector<std::string>> forms = {
        {}, {"none", "x"}, {"x", "--prompt"}, {"none", "--prompt", "Question"}};
    for (const auto& args : forms) {
        const AgentResult r = bed::run_agent(args, env);
        EXPECT_EQ(r.status, 255) << args.size() << " arguments";
        EXPECT_EQ(r.out, bed::AGENT_USAGE) << args.size() << " arguments";
    }
    expect_no_state_files();
    // "--prompt" alone is the key-script form: the volume's empty passphrase goes out.
    const AgentResult alone = bed::run_agent({"--prompt"}, env);
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.out, "\n");
}

TEST(AgentEnvironment, AMissingVariableEndsTheCallBeforeAnyRoad) {
    // A legacy key that the volume refuses: a call that gets to it leaves "tpm" in the mode file.
    bed::write_legacy_disk_key(std::string(bed::LEGACY_KEY) + "\n");
    LuksVolume volume(bed::EmptyKeyslot::present);
    for (const char* missing : {"CRYPTTAB_NAME", "CRYPTTAB_SOURCE", "CRYPTTAB_OPTIONS"}) {
        auto env = bed::crypttab_env(VOLUME, volume.device());
        env[missing] = std::nullopt;
        const AgentResult r = bed::run_key_script(env);
        EXPECT_EQ(r.status, 255) << missing;
        EXPECT_EQ(r.out, "") << missing;
        expect_no_state_files();
    }
    // Set but empty is accepted: the roads run, and the empty passphrase opens the volume.
    const AgentResult r = bed::run_key_script(bed::crypttab_env("", volume.device(), ""));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(bed::crypt_mode_file(), "tpm");
    EXPECT_EQ(bed::secrets_in_logs(), std::vector<std::string>{});
}

TEST(AgentLegacyKey, AcceptedKeyIsPrintedAsItIs) {
    bed::write_legacy_disk_key(std::string(bed::LEGACY_KEY) + "\nsecond line\n");
    LuksVolume volume(bed::EmptyKeyslot::absent, "", {bed::LEGACY_KEY});
    const AgentResult r = bed::run_key_script(bed::crypttab_env(VOLUME, volume.device(), "tpm2-device=auto"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, bed::LEGACY_KEY);
    EXPECT_TRUE(volume.opens_with(r.out));
    EXPECT_EQ(bed::crypt_mode_file(), "tpm");
    EXPECT_EQ(bed::tries_file(), std::nullopt);
    EXPECT_EQ(bed::password_cache_file(), std::nullopt);
    EXPECT_GE(bed::agent_log_count(), 1);
    EXPECT_EQ(bed::secrets_in_logs(), std::vector<std::string>{});
}

TEST(AgentEmptyPassphrase, OneNewlineOpensTheVolume) {
    LuksVolume volume(bed::EmptyKeyslot::present);
    // The volume as the encryption driver leaves it: a file system whose in-place encryption was
    // initialised, with the empty passphrase in its only keyslot.
    bed::Disk initialised({{100, "ext4", "", "", ""}});
    bed::must("cd /tmp && printf '\\n' | cryptsetup reencrypt --encrypt --init-only --reduce-device-size 32M"
              " --pbkdf pbkdf2 --pbkdf-force-iterations 1000 --batch-mode " + initialised.part(1));
    for (const std::string& device : {volume.device(), initialised.part(1)}) {
        const AgentResult r = bed::run_key_script(bed::crypttab_env(VOLUME, device));
        EXPECT_EQ(r.status, 0) << device;
        EXPECT_EQ(r.out, "\n") << device;
        EXPECT_TRUE(bed::output_opens(device, r.out)) << device;
        expect_no_state_files();
    }
    EXPECT_EQ(bed::secrets_in_logs(), std::vector<std::string>{});
}

// A crypttab entry may name its source by UUID= or PARTUUID= (the /dev/disk links): the roads that
// test a passphrase on the volume find it by either name, and what they print opens it.
TEST(AgentSourceNames, LegacyKeyAndEmptyPassphraseOpenTheNamedVolume) {
    LuksVolume empty_volume(bed::EmptyKeyslot::present);
    LuksVolume legacy_volume(bed::EmptyKeyslot::absent, "", {bed::LEGACY_KEY});
    struct Case {
        const char* road;
        const LuksVolume& volume;
        bool legacy_key;  // the legacy disk-key directory holds LEGACY_KEY
        std::string out;
    };
    const Case cases[] = {
        {"empty passphrase", empty_volume, false, "\n"},
        {"legacy key", legacy_volume, true, bed::LEGACY_KEY},
    };
    for (const auto& c : cases) {
        bed::must(std::string("rm -rf ") + LEGACY_DISK_KEY_DIR);
        if (c.legacy_key) {
            bed::write_legacy_disk_key(std::string(bed::LEGACY_KEY) + "\n");
        }
        for (const std::string& source : {c.volume.uuid_spec(), c.volume.partuuid_spec()}) {
            SCOPED_TRACE(std::string(c.road) + ", " + source);
            const AgentResult r = bed::run_key_script(bed::crypttab_env(VOLUME, source));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, c.out);
            EXPECT_TRUE(c.volume.opens_with(r.out));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(bed::tries_file(), std::nullopt);
        }
    }
    EXPECT_EQ(bed::secrets_in_logs(), std::vector<std::string>{});
}

// The cache hands a passphrase typed for one volume to the next volume, once.
TEST(AgentPasswordCache, ServesOneFurtherVolumeOnly) {
    const std::string cached = bed::CACHED_PASSWORD;
    LuksVolume volume(bed::EmptyKeyslot::present, "",
                      {cached, cached + " more  words ", " " + cached});
    struct Case {
        std::string cache;     // before the call
        std::string name;      // the volume of the call
        std::string out;       // printed
        std::string after;     // the cache after the call
    };
    const std::vector<Case> cases = {
        {"cryptdata " + cached, "cryptroot", cached, "cryptroot "},
        // The volume the passphrase was cached for itself does not take it back.
        {"cryptroot " + cached, "cryptroot", "\n", "cryptroot " + cached},
        // After the hand-over, a third volume finds nothing and goes on to the empty passphrase.
        {"cryptroot ", "cryptswap", "\n", "cryptroot "},
        {"cryptdata", "cryptroot", "\n", "cryptdata"},
        // The passphrase is everything after the name's blank, blanks included.
        {"cryptdata " + cached + " more  words ", "cryptroot", cached + " more  words ", "cryptroot "},
        {"cryptdata  " + cached, "cryptroot", " " + cached, "cryptroot "},
        // A line without a name (what a call with an empty CRYPTTAB_NAME writes) serves no volume.
        {" " + cached, "cryptroot", "\n", " " + cached},
    };
    for (const auto& c : cases) {
        bed::write_file(PASSWORD_CACHE_FILE, c.cache);
        const AgentResult r = bed::run_key_script(bed::crypttab_env(c.name, volume.device()));
        EXPECT_EQ(r.status, 0) << c.cache;
        EXPECT_EQ(r.out, c.out) << c.cache;
        EXPECT_TRUE(volume.opens_with(r.out)) << c.cache;
        EXPECT_EQ(bed::password_cache_file(), c.after) << c.cache;
        EXPECT_EQ(bed::tries_file(), std::nullopt) << c.cache;
    }
    EXPECT_EQ(bed::secrets_in_logs(), std::vector<std::string>{});
}

// A passphrase with blanks at its start, inside and at its end, typed for one volume, goes out whole
// to the next volume.
TEST(AgentPasswordCache, PassphraseWithBlanksIsHandedOnWhole) {
    const std::string blanks = "  correct horse  battery staple ";
    LuksVolume volume(bed::EmptyKeyslot::absent, "", {blanks});
    {
        bed::FakePlymouth splash({bed::PlyReply::answer(blanks)});
        const AgentResult typed = bed::run_key_script(bed::crypttab_env(VOLUME, volume.device()));
        EXPECT_EQ(typed.status, 0);
        EXPECT_EQ(typed.out, blanks);
        EXPECT_EQ(bed::password_cache_file(), std::string(VOLUME) + " " + blanks);
    }
    const AgentResult next = bed::run_key_script(bed::crypttab_env(OTHER_VOLUME, volume.device()));
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.out, blanks);
    EXPECT_TRUE(volume.opens_with(next.out));
    EXPECT_EQ(bed::password_cache_file(), std::string(OTHER_VOLUME) + " ");
}

// The cache is rewritten as a new owner-only file, never through a link someone planted in /tmp;
// nor is a link there read: the passphrase of the file it leads to is not handed out, and the
// call asks instead.
TEST(AgentPasswordCache, RewriteReplacesAPlantedLink) {
    LuksVolume volume;
    bed::write_file("/tmp/victim", "untouched");
    bed::write_file("/tmp/planted-cache", std::string(OTHER_VOLUME) + " " + bed::CACHED_PASSWORD);
    bed::must("ln -s /tmp/planted-cache " + std::string(PASSWORD_CACHE_FILE));
    bed::must("ln -s /tmp/victim " + std::string(TRIES_CACHE_FILE));
    bed::must("ln -s /tmp/victim " + std::string(CRYPT_MODE_FILE));
    {
        bed::FakePlymouth splash({bed::PlyReply::answer(bed::VOLUME_PASSWORD)});
        const AgentResult r = bed::run_key_script(bed::crypttab_env(VOLUME, volume.device()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, bed::VOLUME_PASSWORD);
        EXPECT_EQ(splash.request_types(), std::string(1, bed::PLY_REQUEST_PASSWORD));
    }
    EXPECT_EQ(bed::read_file("/tmp/planted-cache"), std::string(OTHER_VOLUME) + " " + bed::CACHED_PASSWORD);
    EXPECT_EQ(bed::password_cache_file(), std::string(VOLUME) + " " + bed::VOLUME_PASSWORD);
    EXPECT_EQ(bed::file_mode(PASSWORD_CACHE_FILE), 0600);
    EXPECT_FALSE(is_link(PASSWORD_CACHE_FILE));
    EXPECT_EQ(bed::read_file("/tmp/victim"), "untouched");
    EXPECT_EQ(bed::crypt_mode_file(), "pin");
    EXPECT_EQ(bed::tries_file(), std::string(VOLUME) + " 1");

    // The same for the mode file and the try counter, on a call that asks (and finds no splash).
    bed::must(std::string("rm ") + TRIES_CACHE_FILE + " " + CRYPT_MODE_FILE);
    bed::must("ln -s /tmp/victim " + std::string(TRIES_CACHE_FILE));
    bed::must("ln -s /tmp/victim " + std::string(CRYPT_MODE_FILE));
    const AgentResult asked = bed::run_key_script(bed::crypttab_env(VOLUME, volume.device()));
    EXPECT_EQ(asked.status, 255);
    EXPECT_EQ(bed::read_file("/tmp/victim"), "untouched");
    EXPECT_EQ(bed::crypt_mode_file(), "pin");
    EXPECT_EQ(bed::tries_file(), std::string(VOLUME) + " 1");
    EXPECT_FALSE(is_link(TRIES_CACHE_FILE));
    EXPECT_FALSE(is_link(CRYPT_MODE_FILE));
}

// The cache is read no further than its longest entry: a volume name of 127 bytes (the longest
// device-mapper name), a blank and a passphrase of 128 bytes (the longest answer). A longer line
// was not written by the agent: it is no cache, and the log says so.
TEST(AgentPasswordCache, LongestEntryIsReadAndALongerLineIsNot) {
    const std::string name(127, 'n');
    const std::string longest(128, 'p');
    LuksVolume volume(bed::EmptyKeyslot::present, "", {longest, longest + "p"});
    struct Case {
        std::string passphrase;  // cached for the volume name
        std::string out;
        bool logged;             // the log names the cache
    };
    const Case cases[] = {
        {longest, longest, false},
        {longest + "p", "\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.passphrase.size());
        bed::must("rm -f /tmp/brix-crypt-*.log");
        bed::write_file(PASSWORD_CACHE_FILE, name + " " + c.passphrase + "\n");
        const AgentResult r = bed::run_key_script(bed::crypttab_env(VOLUME, volume.device()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(volume.opens_with(r.out));
        EXPECT_EQ(log_lines_with(std::string("[warning] not reading ") + PASSWORD_CACHE_FILE).empty(), !c.logged);
    }
}

// What is planted at a state file in /tmp, or at a file of the legacy directory in /etc: a FIFO,
// a link to another file, a link to /dev/zero. The call never waits on it, never reads a link in
// /tmp, never reads a device, and reads no file further than its longest line. Each run is capped
// in memory, so that a read without end fails the test instead of exhausting the machine.
void expect_finished_within_bounds(const AgentResult& r) {
    EXPECT_NE(r.status, bed::AGENT_TIMED_OUT) << "the agent hung";
    EXPECT_LT(r.peak_memory_kib, PEAK_MEMORY_LIMIT_KIB) << "the agent read without bound";
    EXPECT_EQ(r.err, "");
}

// A plant at the password cache counts as no cache, and the log names it: the call goes on to
// the empty passphrase. The file a link leads to is never handed out.
TEST(AgentPlantedFiles, PasswordCacheIsNeverReadThroughAPlant) {
    LuksVolume volume(bed::EmptyKeyslot::present, "", {bed::CACHED_PASSWORD});
    const std::string other = "/tmp/root-only-file";
    const std::string other_content = std::string(OTHER_VOLUME) + " " + bed::CACHED_PASSWORD + "\n";
    bed::write_file(other, other_content);
    for (const bed::Plant& plant : bed::planted_for_reading(PASSWORD_CACHE_FILE, other)) {
        SCOPED_TRACE(plant.kind);
        bed::must("rm -f /tmp/brix-crypt-*.log");
        bed::plant(PASSWORD_CACHE_FILE, plant);
        const AgentResult r = bed::run_agent({"none"}, bed::crypttab_env(VOLUME, volume.device()), bed::memory_cap());
        expect_finished_within_bounds(r);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "\n");
        EXPECT_EQ(bed::read_file(other), other_content);
        EXPECT_NE(log_lines_with(std::string("[brix-crypt] [warning] not reading ") + PASSWORD_CACHE_FILE + ":"), "");
        EXPECT_EQ(bed::secrets_in_logs(), std::vector<std::string>{});
    }
}

// A plant at the try counter counts as no count: the call counts 1 and writes the counter anew,
// as a file of its own, and the file a link leads to keeps what it held.
TEST(AgentPlantedFiles, TryCounterIsNeverReadThroughAPlant) {
    LuksVolume volume;  // no empty passphrase: the call goes on to count, then finds no splash
    const std::string other = "/tmp/root-only-file";
    const std::string other_content = std::string(VOLUME) + " 4\n";
    bed::write_file(other, other_content);
    for (const bed::Plant& plant : bed::planted_for_reading(TRIES_CACHE_FILE, other)) {
        SCOPED_TRACE(plant.kind);
        bed::must("rm -f /tmp/brix-crypt-*.log");
        bed::plant(TRIES_CACHE_FILE, plant);
        const AgentResult r = bed::run_agent({"none"}, bed::crypttab_env(VOLUME, volume.device()), bed::memory_cap());
        expect_finished_within_bounds(r);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(written_file(TRIES_CACHE_FILE), std::string(VOLUME) + " 1");
        EXPECT_EQ(bed::read_file(other), other_content);
        EXPECT_NE(log_lines_with(std::string("[brix-crypt] [warning] not reading ") + TRIES_CACHE_FILE + ":"), "");
    }
}

// In /etc a link is the system's own and is followed to a regular file; a FIFO or a device (a
// link to /dev/zero) counts as a file that cannot be read, with the line that names that file,
// and the call goes on to the empty passphrase.
TEST(AgentPlantedFiles, LegacyFilesAreReadOnlyWhenRegular) {
    LuksVolume volume(bed::EmptyKeyslot::present, "", {bed::LEGACY_KEY});
    // The tools of the TPM road, when a case gets that far: they unseal nothing.
    bed::ToolPath tools;
    for (const auto& tool : bed::UNSEAL_TOOLS) {
        tools.recorder(tool);
    }
    struct Case {
        const char* file;         // in the legacy directory
        std::string before;       // files written first: "name=content;..." ("" = none)
        std::string other;        // what the file a link leads to holds
        std::string read_line;    // a log line that shows the linked file was read ("" = none)
        std::string refused_line; // the line of a file that cannot be read
        std::string linked_out;   // what the call gives when the link is followed
    };
    const std::string legacy_key = bed::LEGACY_KEY;
    const Case cases[] = {
        {"disk.key", "", legacy_key + "\n", "", "[brix-crypt] [error] failed to read disk.key", legacy_key},
        {"tpm2_algs.txt", "cipher.out=x", "aes:1\n", "[brix-crypt] [error] failed to read tpm2_pcr_banks.txt",
         "[brix-crypt] [error] failed to read tpm2_algs.txt", "\n"},
        {"tpm2_pcr_banks.txt", "cipher.out=x;tpm2_algs.txt=aes:1", "sha256:1\n",
         "[brix-crypt] [info] tpm2_startauthsession", "[brix-crypt] [error] failed to read tpm2_pcr_banks.txt", "\n"},
    };
    const std::string other = "/etc/mirova/other-file";
    for (const auto& c : cases) {
        for (const bed::Plant& plant : bed::planted_for_reading(std::string(LEGACY_DISK_KEY_DIR) + c.file, other)) {
            SCOPED_TRACE(std::string(c.file) + ", " + plant.kind);
            const std::string dir = bed::fresh_legacy_dir();
            bed::must("rm -f /tmp/brix-crypt-*.log " + std::string(CRYPT_MODE_FILE));
            bed::write_file(other, c.other);
            for (const std::string& entry : bed::split_lines(bed::replace_all(c.before, ";", "\n"))) {
                const std::size_t equals = entry.find('=');
                bed::write_file(dir + entry.substr(0, equals), entry.substr(equals + 1) + "\n");
            }
            bed::plant(dir + c.file, plant);
            const bool followed = plant.kind == std::string("link to another file");
            const AgentResult r =
                bed::run_agent({"none"}, bed::crypttab_env(VOLUME, volume.device()), bed::memory_cap());
            expect_finished_within_bounds(r);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, followed ? c.linked_out : "\n");
            EXPECT_EQ(log_lines_with(c.refused_line) == "", followed) << bed::agent_logs();
            if (!c.read_line.empty()) {
                EXPECT_EQ(log_lines_with(c.read_line) != "", followed) << bed::agent_logs();
            }
            EXPECT_EQ(bed::secrets_in_logs(), std::vector<std::string>{});
        }
    }
}

// "tpm2-device" given with anything but "auto", or "auto" without a usable token, ends the call
// before anything is asked or counted.
TEST(AgentTpmOption, RefusedOptionsEndTheCall) {
    LuksVolume volume;
    struct Case {
        std::string options;
        std::string token;      // a token text stored first ("" = none)
        bool status_removed;    // the encryption driver's status file is cleared
    };
    // A token the validator accepts, with blobs that are never used because its "pin" is refused.
    const std::string pin2_token =
        R"({"type":"brix-tpm2","keyslots":["1"],"primary-key-alg":"rsa","primary-hash-alg":"sha256",)"
        R"("kek-priv":"AAAA","kek-pub":"AAAA","iv":"AAAA","enc":"AAAA","pin":"2","pcr":"7",)"
        R"("pcr-bank":"sha256","session-key-alg":"","session-hash-alg":""})";
    const std::vector<Case> cases = {
        {"tpm2-device", "", false},
        {"discard,tpm2-device=/dev/tpmrm0", "", false},
        {"tpm2-device=AUTO", "", false},
        {"tpm2-device=auto", "", true},
        {"tpm2-device=auto,discard", pin2_token, false},
    };
    for (const auto& c : cases) {
        if (!c.token.empty()) {
            bed::import_token(volume.device(), 0, c.token);
        }
        write_status_file();
        const AgentResult r = bed::run_key_script(bed::crypttab_env(VOLUME, volume.uuid_spec(), c.options));
        EXPECT_EQ(r.status, 255) << c.options;
        EXPECT_EQ(r.out, "") << c.options;
        EXPECT_EQ(bed::exists(STATUS_FILE), !c.status_removed) << c.options;
        EXPECT_TRUE(bed::exists("/boot/brix-crypt/log")) << c.options;
        expect_no_state_files();
    }
}

TEST(AgentPassword, TypedOnTheSplashOpensTheVolume) {
    require_splash();
    LuksVolume volume;
    bed::Plymouthd splash;
    // Without a label the prompt names the device that the crypttab's UUID= form resolves to.
    const AgentResult r = bed::run_answering(splash, {"none"}, bed::crypttab_env(VOLUME, volume.uuid_spec()),
                                             bed::password_prompt(volume.device()),
                                             std::string(bed::VOLUME_PASSWORD) + "\r");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, bed::VOLUME_PASSWORD);
    EXPECT_TRUE(volume.opens_with(r.out));
    EXPECT_EQ(bed::crypt_mode_file(), "pin");
    EXPECT_EQ(bed::tries_file(), std::string(VOLUME) + " 1");
    EXPECT_EQ(bed::password_cache_file(), std::string(VOLUME) + " " + bed::VOLUME_PASSWORD);
    EXPECT_EQ(bed::file_mode(PASSWORD_CACHE_FILE), 0600);
    EXPECT_GE(bed::agent_log_count(), 1);
    EXPECT_EQ(bed::secrets_in_logs(), std::vector<std::string>{});

    // The next volume of the same boot gets the typed password from the cache, without a question.
    const AgentResult next = bed::run_key_script(bed::crypttab_env(OTHER_VOLUME, volume.device()));
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.out, bed::VOLUME_PASSWORD);
    EXPECT_EQ(bed::password_cache_file(), std::string(OTHER_VOLUME) + " ");
}

// Which prompt a call shows follows from the volume's label and the try counter; from the sixth
// call in a row for the volume the recovery key is asked.
TEST(AgentPrompts, LabelAndTryCounterChooseThePrompt) {
    require_splash();
    bed::Plymouthd splash;
    struct Case {
        std::string label;
        std::string tries_before;  // "" = no counter file
        bool recovery;
        std::string volume_text;   // "" = the device path
        std::string tries_after;
    };
    const std::vector<Case> cases = {
        {"System", "", false, "full disk", "cryptroot 1"},
        {"data-disk", "cryptroot 3", false, "data-disk", "cryptroot 4"},
        {"", "cryptdata 5", false, "", "cryptroot 1"},
        {"", "cryptroot 0", false, "", "cryptroot 1"},
        {"", "cryptroot x7", false, "", "cryptroot 1"},
        {"", "cryptroot 2abc", false, "", "cryptroot 3"},
        {"", "cryptroot 4", false, "", "cryptroot 5"},
        {"", "cryptroot 5", true, "/", "cryptroot 6"},
        {"System", "cryptroot 5", true, "full disk", "cryptroot 6"},
        {"data-disk", "cryptroot 11", true, "/", "cryptroot 12"},
    };
    std::map<std::string, std::unique_ptr<LuksVolume>> volumes;
    for (const std::string label : {"System", "data-disk", ""}) {
        volumes[label] = std::make_unique<LuksVolume>(bed::EmptyKeyslot::absent, label);
    }
    for (const auto& c : cases) {
        const LuksVolume& volume = *volumes.at(c.label);
        if (!c.tries_before.empty()) {
            bed::write_file(TRIES_CACHE_FILE, c.tries_before);
        }
        const std::string volume_text = c.volume_text.empty() ? volume.device() : c.volume_text;
        const std::string answer = c.recovery ? bed::VOLUME_RECOVERY_KEY : bed::VOLUME_PASSWORD;
        const AgentResult r = bed::run_answering(
            splash, {"none"}, bed::crypttab_env(VOLUME, volume.device()),
            c.recovery ? bed::recovery_prompt(volume_text) : bed::password_prompt(volume_text), answer + "\r");
        EXPECT_EQ(r.status, 0) << c.label << " " << c.tries_before;
        EXPECT_EQ(r.out, answer) << c.label << " " << c.tries_before;
        EXPECT_TRUE(volume.opens_with(r.out)) << c.label << " " << c.tries_before;
        EXPECT_EQ(bed::tries_file(), c.tries_after) << c.label << " " << c.tries_before;
        // The mode file keeps the word of the mode chosen before the counting.
        EXPECT_EQ(bed::crypt_mode_file(), "pin");
        EXPECT_EQ(bed::password_cache_file(), std::string(VOLUME) + " " + answer);
    }
    EXPECT_EQ(bed::secrets_in_logs(), std::vector<std::string>{});
}

TEST(AgentPromptForm, AsksTheGivenQuestionAndLeavesTheCache) {
    require_splash();
    bed::Plymouthd splash;
    const std::string cache = std::string(OTHER_VOLUME) + " " + bed::CACHED_PASSWORD;
    bed::write_file(PASSWORD_CACHE_FILE, cache);
    bed::write_file(TRIES_CACHE_FILE, std::string(VOLUME) + " 5");
    bed::write_file(CRYPT_MODE_FILE, "tpm");
    // No crypttab variables at all, and arguments after the prompt are ignored.
    const bed::Environment no_entry = {
        {"CRYPTTAB_NAME", std::nullopt}, {"CRYPTTAB_SOURCE", std::nullopt}, {"CRYPTTAB_OPTIONS", std::nullopt}};
    const AgentResult r = bed::run_answering(splash, {"--prompt", "Which colour is the sky?", "extra", "more"},
                                             no_entry, "Which colour is the sky?", "blue as ever\r");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "blue as ever");
    EXPECT_EQ(bed::crypt_mode_file(), "");
    EXPECT_EQ(bed::tries_file(), " 1");
    EXPECT_EQ(bed::password_cache_file(), cache);
}

// plymouth carries a prompt's length in one byte: 255 bytes hang the daemon. A long prompt text is
// cut to 254 bytes, and the question still gets its answer.
TEST(AgentPromptForm, LongPromptIsCutAndStillAnswered) {
    require_splash();
    bed::Plymouthd splash;
    std::string prompt;
    for (int i = 0; prompt.size() < 300; ++i) {
        prompt += "word" + std::to_string(i) + " ";
    }
    const AgentResult r = bed::run_answering(splash, {"--prompt", prompt}, {}, prompt.substr(0, 254), "fine\r");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "fine");
}

// The same bound holds for a prompt the agent composes. The stand-in daemon shows the exact bytes.
TEST(AgentPrompts, ComposedPromptIsCutToFit) {
    bed::FakePlymouth splash({bed::PlyReply::answer(bed::VOLUME_PASSWORD)});
    // A source that does not resolve stays as it is written, and the prompt names it.
    const std::string source = "/dev/disk/by-id/" + std::string(300, 'x');
    const AgentResult r = bed::run_key_script(bed::crypttab_env(VOLUME, source));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, bed::VOLUME_PASSWORD);
    const auto requests = splash.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].type, bed::PLY_REQUEST_PASSWORD);
    EXPECT_EQ(requests[0].argument, bed::password_prompt(source).substr(0, 254));
}

// A passphrase counts as given only when all of it reached standard output. When the output takes
// no byte (or there is none), every road that gives one ends with 255, and the password cache
// keeps what it held for the next call. Each road is first run with its output read, to show that
// it is the road taken.
TEST(AgentOutput, PassphraseThatDoesNotReachItsReaderFailsTheCall) {
    LuksVolume refusing(bed::EmptyKeyslot::absent, "", {bed::LEGACY_KEY, bed::CACHED_PASSWORD});
    LuksVolume empty(bed::EmptyKeyslot::present);
    const std::string own_entry = std::string(VOLUME) + " " + bed::CACHED_PASSWORD;
    const std::string other_entry = std::string(OTHER_VOLUME) + " " + bed::CACHED_PASSWORD;
    struct Road {
        const char* road;
        std::vector<std::string> args;
        const LuksVolume& volume;
        bool legacy_key;                    // the legacy disk-key directory holds LEGACY_KEY
        std::string cache;                  // before the call
        std::string tries;                  // the try counter before the call ("" = none)
        std::optional<std::string> answer;  // a splash answers the question with it
        std::string out;                    // what the road gives when its output is read
    };
    const Road roads[] = {
        {"legacy key", {"none"}, refusing, true, other_entry, "", std::nullopt, bed::LEGACY_KEY},
        {"password cache", {"none"}, refusing, false, other_entry, "", std::nullopt, bed::CACHED_PASSWORD},
        {"empty passphrase", {"none"}, empty, false, own_entry, "", std::nullopt, "\n"},
        {"typed password", {"none"}, refusing, false, own_entry, "", bed::VOLUME_PASSWORD, bed::VOLUME_PASSWORD},
        {"recovery key", {"none"}, refusing, false, own_entry, std::string(VOLUME) + " 5", bed::VOLUME_RECOVERY_KEY,
         bed::VOLUME_RECOVERY_KEY},
        {"prompt form", {"--prompt", "Which colour is the sky?"}, refusing, false, own_entry, "", "blue", "blue"},
    };
    for (const auto& c : roads) {
        const auto env = bed::crypttab_env(VOLUME, c.volume.device());
        auto prepare = [&] {
            bed::must(std::string("rm -rf ") + LEGACY_DISK_KEY_DIR + " " + TRIES_CACHE_FILE);
            if (c.legacy_key) {
                bed::write_legacy_disk_key(std::string(bed::LEGACY_KEY) + "\n");
            }
            if (!c.tries.empty()) {
                bed::write_file(TRIES_CACHE_FILE, c.tries);
            }
            bed::write_file(PASSWORD_CACHE_FILE, c.cache);
        };
        auto splash = [&] {
            return c.answer ? std::make_unique<bed::FakePlymouth>(std::vector{bed::PlyReply::answer(*c.answer)})
                            : nullptr;
        };
        SCOPED_TRACE(c.road);
        prepare();
        {
            const auto answering = splash();
            const AgentResult read = bed::run_agent(c.args, env);
            ASSERT_EQ(read.status, 0);
            ASSERT_EQ(read.out, c.out);
        }
        for (const auto output : {bed::RefusingOutput::full_device, bed::RefusingOutput::closed_pipe,
                                  bed::RefusingOutput::closed_descriptor}) {
            SCOPED_TRACE(bed::describe(output));
            prepare();
            const auto answering = splash();
            const AgentResult r = bed::run_agent_into(output, c.args, env);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(bed::password_cache_file(), c.cache);
        }
    }
}

// A caller that closed descriptor 1 can take no passphrase. The call ends at once with 255: it
// asks nothing, caches nothing, counts nothing, logs nothing, and nothing it would open (the
// splash client's socket) takes descriptor 1 and receives an answer. Each road is first run with
// its output read, to show that it asks and counts.
TEST(AgentOutput, ClosedStandardOutputEndsTheCallBeforeAnything) {
    LuksVolume volume;
    const std::string cache = std::string(VOLUME) + " " + bed::CACHED_PASSWORD;
    const std::string tries = std::string(VOLUME) + " 2";
    struct Road {
        const char* road;
        std::vector<std::string> args;
    };
    const Road roads[] = {
        {"prompt form", {"--prompt", "Which colour is the sky?"}},
        {"typed password", {"none"}},
    };
    for (const auto& c : roads) {
        SCOPED_TRACE(c.road);
        const auto env = bed::crypttab_env(VOLUME, volume.device());
        auto prepare = [&] {
            bed::must("rm -f /tmp/brix-crypt-*.log");
            bed::write_file(PASSWORD_CACHE_FILE, cache);
            bed::write_file(TRIES_CACHE_FILE, tries);
            bed::write_file(CRYPT_MODE_FILE, "tpm");
        };
        prepare();
        {
            bed::FakePlymouth splash({bed::PlyReply::answer(bed::VOLUME_PASSWORD)});
            const AgentResult read = bed::run_agent(c.args, env);
            ASSERT_EQ(read.status, 0);
            ASSERT_EQ(read.out, bed::VOLUME_PASSWORD);
            ASSERT_EQ(splash.request_types(), std::string(1, bed::PLY_REQUEST_PASSWORD));
            ASSERT_NE(bed::tries_file(), tries);
        }
        prepare();
        bed::FakePlymouth splash({bed::PlyReply::answer(bed::VOLUME_PASSWORD)});
        const AgentResult r = bed::run_agent_into(bed::RefusingOutput::closed_descriptor, c.args, env);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(splash.request_types(), "");
        EXPECT_EQ(bed::password_cache_file(), cache);
        EXPECT_EQ(bed::tries_file(), tries);
        EXPECT_EQ(bed::crypt_mode_file(), "tpm");
        EXPECT_EQ(bed::agent_log_count(), 0);
    }
}

// A tool that the agent starts (here the TPM tools of the legacy road) holds its standard input,
// output and error and nothing else: no pipe, no log file, no descriptor that the agent's own
// caller left open. A standard input or error that the caller closed reaches the tool as the null
// device, never as something the agent opened.
TEST(AgentChildren, ToolsHoldOnlyTheirStandardDescriptors) {
    LuksVolume volume(bed::EmptyKeyslot::present);
    const std::string dir = bed::fresh_legacy_dir();
    bed::write_file(dir + "cipher.out", "x");
    bed::write_file(dir + "tpm2_algs.txt", "aes:1\n");
    bed::write_file(dir + "tpm2_pcr_banks.txt", "sha256:1\n");
    bed::ToolPath tools;
    // The first tool (its output discarded) and the decryption (its output captured) list what
    // they hold; the others only record their call.
    const std::vector<std::string> listing_tools = {"tpm2_startauthsession", "tpm2_encryptdecrypt"};
    for (const auto& tool : bed::UNSEAL_TOOLS) {
        tools.recorder(tool);
    }
    for (const auto& tool : listing_tools) {
        tools.script(tool, "#!/bin/sh\n" + std::string(bed::FD_LISTING_COMMAND) + " > " + tools.dir + "/" + tool +
                               ".fds\n");
    }
    const std::string held_file = bed::image_path("held");
    bed::write_file(held_file, "held by the caller");
    struct Case {
        const char* what;
        std::string wrapper;    // how the agent's caller starts it
        bool null_input_error;  // standard input and error reach the tool as the null device
    };
    const Case cases[] = {
        {"the caller leaves descriptor 7 open", "sh -c 'exec \"$@\" 7<" + held_file + "' sh", false},
        {"the caller closed standard input and error", "sh -c 'exec \"$@\" 0<&- 2>&-' sh", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& tool : listing_tools) {
            bed::must("rm -f " + bed::quote(tools.dir + "/" + tool + ".fds"));
        }
        const AgentResult r = bed::run_key_script(bed::crypttab_env(VOLUME, volume.device()), c.wrapper);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "\n");
        for (const auto& tool : listing_tools) {
            SCOPED_TRACE(tool);
            const auto fds = bed::parse_fd_listing(bed::read_file(tools.dir + "/" + tool + ".fds"));
            EXPECT_EQ(bed::fd_numbers(fds), "0 1 2") << bed::describe_fds(fds);
            if (c.null_input_error) {
                EXPECT_EQ(fds.count(0) ? fds.at(0) : "", "/dev/null") << bed::describe_fds(fds);
                EXPECT_EQ(fds.count(2) ? fds.at(2) : "", "/dev/null") << bed::describe_fds(fds);
            }
        }
    }
}

// Without a splash daemon nothing can be asked: the call fails, after it chose and counted.
TEST(AgentSplash, NoDaemonFailsAfterCounting) {
    LuksVolume volume;
    const std::string cache = std::string(VOLUME) + " " + bed::CACHED_PASSWORD;
    bed::write_file(PASSWORD_CACHE_FILE, cache);
    bed::write_file(TRIES_CACHE_FILE, std::string(VOLUME) + " 2");
    const AgentResult r = bed::run_key_script(bed::crypttab_env(VOLUME, volume.device()));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(bed::crypt_mode_file(), "pin");
    EXPECT_EQ(bed::tries_file(), std::string(VOLUME) + " 3");
    EXPECT_EQ(bed::password_cache_file(), cache);
}

// The log goes to a file in /tmp; when it cannot be made there, the passphrase still goes out
// unchanged and nothing else joins it.
TEST(AgentLog, UnwritableLogLeavesTheOutputAlone) {
    require_splash();
    LuksVolume volume;
    bed::Plymouthd splash;
    // Something to log at every call.
    bed::write_file("/etc/default/locale", "LC_MESSAGES=C\n");
    const auto env = bed::crypttab_env(VOLUME, volume.device());
    const std::string prompt = bed::password_prompt(volume.device());
    const std::string keys = std::string(bed::VOLUME_PASSWORD) + "\r";
    const AgentResult logged = bed::run_answering(splash, {"none"}, env, prompt, keys);
    ASSERT_EQ(bed::agent_log_count(), 1);
    EXPECT_NE(bed::agent_logs().find("[brix-crypt] [info] locale LC_MESSAGES=C\n"), std::string::npos);

    // /tmp read-only for this one run, in a mount namespace of its own.
    const std::string read_only_tmp =
        "unshare --mount sh -c 'mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && exec \"$@\"' sh";
    const AgentResult unlogged = bed::run_answering(splash, {"none"}, env, prompt, keys, read_only_tmp);
    EXPECT_EQ(bed::agent_log_count(), 1);
    EXPECT_EQ(unlogged.status, 0);
    EXPECT_EQ(unlogged.out, logged.out);
    EXPECT_EQ(unlogged.out, bed::VOLUME_PASSWORD);
    EXPECT_TRUE(volume.opens_with(unlogged.out));
}

// The log's name can be foreseen, and a watcher on /tmp can swap what stands there the moment the
// agent has made it: a FIFO, on which a second open of the name would wait for ever, or a dangling
// link, through which it would create a file. The agent writes through the descriptor that made
// the file, so neither holds a call nor is followed, call after call.
TEST(AgentLog, EntriesSwappedInAtTheLogsNameNeitherHoldNorAreFollowed) {
    // Something to log at every call.
    bed::write_file("/etc/default/locale", "LC_MESSAGES=C\n");
    bed::EntrySwapper swapper("/tmp", "brix-crypt-", ".log");
    constexpr int CALLS = 30;
    for (int call = 1; call <= CALLS; ++call) {
        const AgentResult r = bed::run_agent({}, {});
        ASSERT_NE(r.status, bed::AGENT_TIMED_OUT) << "call " << call << " hung";
        EXPECT_EQ(r.status, 255) << "call " << call;
        EXPECT_EQ(r.out, bed::AGENT_USAGE) << "call " << call;
        EXPECT_EQ(r.err, "") << "call " << call;
    }
    EXPECT_GT(swapper.stop(), 0);
    EXPECT_EQ(swapper.created_through_links(), std::vector<std::string>{});
}

// A /tmp so full that no log line fits: the logging library's failure is dropped, not reported on
// the console, and the passphrase goes out as ever.
TEST(AgentLog, FullTmpLeavesTheConsoleAndTheOutputAlone) {
    LuksVolume volume(bed::EmptyKeyslot::present);
    bed::write_file("/etc/default/locale", "LC_MESSAGES=C\n");
    const std::string full_tmp =
        "unshare --mount sh -c 'mount -t tmpfs -o size=4k tmpfs /tmp && head -c 4096 /dev/zero >/tmp/fill &&"
        " exec \"$@\"' sh";
    const AgentResult r = bed::run_key_script(bed::crypttab_env(VOLUME, volume.device()), full_tmp);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.err, "");
}

// In the initramfs standard error is the console next to the splash. On roads where the source
// does not exist, or refuses what is tried, and no splash daemon answers, the agent fails without
// a word there: libcryptsetup's messages go below the log's threshold, and the log keeps exactly
// the agent's own lines.
TEST(AgentConsole, FailedRoadsWriteNothingToStandardError) {
    LuksVolume volume;
    bed::write_legacy_disk_key(std::string(bed::LEGACY_KEY) + "\n");
    const std::string missing_uuid = "UUID=0b5e7d38-4c1a-4d6e-9f3a-5a1c2b3d4e5f";
    const std::string missing_partuuid = "PARTUUID=6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bed::Environment env;
        bool missing_source;  // the agent's log tells that the device did not load
    };
    const Case cases[] = {
        {"missing device path", {"none"}, bed::crypttab_env(VOLUME, "/dev/no-such-disk"), true},
        {"missing UUID=", {"none"}, bed::crypttab_env(VOLUME, missing_uuid), true},
        {"missing PARTUUID=, token wanted", {"none"}, bed::crypttab_env(VOLUME, missing_partuuid, "tpm2-device=auto"),
         true},
        {"volume refusing the legacy key and the empty passphrase", {"none"},
         bed::crypttab_env(VOLUME, volume.device()), false},
        {"prompt form", {"--prompt", "Which colour is the sky?"}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bed::must("rm -f /tmp/brix-crypt-*.log");
        const AgentResult r = bed::run_agent(c.args, c.env);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        const std::string logs = bed::agent_logs();
        EXPECT_EQ(logs.find("[brix-crypt] [error] failed to init cd\n") != std::string::npos, c.missing_source)
            << logs;
        EXPECT_EQ(logs.find("does not exist"), std::string::npos) << logs;
        EXPECT_EQ(logs.find("No key available"), std::string::npos) << logs;
    }
}

// With no LANG, the language comes from "locales"; LANGUAGE takes its part before the encoding.
TEST(AgentLocale, LocalesStandInForAMissingLang) {
    LuksVolume volume(bed::EmptyKeyslot::present);
    bed::write_file("/etc/default/locale", "");
    struct Case {
        bed::Environment env;
        std::string line;  // "" = no such line
    };
    const std::vector<Case> cases = {
        {{{"LANG", std::nullopt}, {"locales", "de_DE.UTF-8"}}, "locales env: de_DE.UTF-8 de_DE"},
        {{{"LANG", std::nullopt}, {"locales", "sv_SE"}}, "locales env: sv_SE sv_SE"},
        {{{"LANG", std::nullopt}, {"locales", ""}}, "locales env:  "},
        {{{"LANG", "C.UTF-8"}, {"locales", "de_DE.UTF-8"}}, ""},
        {{{"LANG", std::nullopt}, {"locales", std::nullopt}}, ""},
    };
    for (const auto& c : cases) {
        bed::must("rm -f /tmp/brix-crypt-*.log");
        auto env = bed::crypttab_env(VOLUME, volume.device());
        env.insert(c.env.begin(), c.env.end());
        const AgentResult r = bed::run_key_script(env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "\n");
        const std::string logs = bed::agent_logs();
        if (c.line.empty()) {
            EXPECT_EQ(logs.find("locales env:"), std::string::npos) << logs;
        } else {
            EXPECT_NE(logs.find("[brix-crypt] [info] " + c.line + "\n"), std::string::npos) << logs;
        }
    }
}

}  // namespace
