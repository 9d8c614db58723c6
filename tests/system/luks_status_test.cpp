// The reencryption status read from LUKS2 metadata, and cryptsetup's header repair: from crafted
// metadata areas and from headers that the real cryptsetup wrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <sys/resource.h>
#include <string>
#include <vector>

#include "bed/bed.h"
#include "bed/log_capture.h"
#include "bed/luks.h"
#include "bed/luks_fixture.h"
#include "luks_status.h"

namespace {

using spdlog::level::err;

const std::string STATUS_ERROR_PREFIX = "failed to get luks status: ";

// A file laid out like a LUKS2 device: 4096 bytes where the binary header would be, then the
// metadata text, its NUL, and bytes after it that must not be read.
std::string metadata_file(const std::string& json) {
    const std::string path = "/tmp/metadata.bin";
    bed::write_file(path, std::string(4096, 'H') + json + std::string(1, '\0') + "{\"after the NUL\"}");
    return path;
}

// Segment and keyslot members that the status depends on.
std::string segment(const std::string& type, bool flagged = false) {
    return "{\"type\":\"" + type + "\",\"offset\":\"0\",\"size\":\"dynamic\"" +
           (flagged ? ",\"flags\":[\"backup-final\"]" : "") + "}";
}
std::string reencrypt_keyslot(const std::string& mode) {
    return "{\"type\":\"reencrypt\",\"mode\":\"" + mode + "\",\"direction\":\"backward\"}";
}
const std::string LUKS2_KEYSLOT = "{\"type\":\"luks2\",\"key_size\":64}";

std::string metadata(const std::string& segments, const std::string& keyslots) {
    return "{\"keyslots\":{" + keyslots + "},\"tokens\":{},\"segments\":{" + segments +
           "},\"digests\":{},\"config\":{\"json_size\":\"12288\"}}";
}

struct StatusCase {
    const char* what;
    std::string json;
    int status;
    bool error_line;  // "failed to get luks status: ..." expected
};

TEST(LuksStatus, ClassifiesCraftedMetadata) {
    const std::string linear = "\"0\":" + segment("linear");
    const std::string crypt = "\"1\":" + segment("crypt");
    const std::string both = linear + "," + crypt;
    const std::string encrypt = "\"0\":" + LUKS2_KEYSLOT + ",\"1\":" + reencrypt_keyslot("encrypt");
    const std::string decrypt = "\"0\":" + LUKS2_KEYSLOT + ",\"1\":" + reencrypt_keyslot("decrypt");
    const std::string plain = "\"0\":" + LUKS2_KEYSLOT;
    const std::vector<StatusCase> cases = {
        // The layout an interrupted start leaves: flagged backup segments of both kinds count for
        // nothing.
        {"encrypt, linear", metadata(linear + ",\"2\":" + segment("linear", true) + ",\"3\":" + segment("crypt", true), encrypt), 1, false},
        {"encrypt, linear and crypt", metadata(both, encrypt), 2, false},
        {"encrypt, crypt", metadata(crypt, encrypt), 0, false},
        {"encrypt, only flagged segments", metadata("\"0\":" + segment("linear", true), encrypt), 0, false},
        {"decrypt, crypt", metadata(crypt, decrypt), 4, false},
        {"decrypt, linear and crypt", metadata(both, decrypt), 5, false},
        {"decrypt, linear", metadata(linear, decrypt), 6, false},
        {"decrypt, no segment", metadata("", decrypt), 0, false},
        {"no reencrypt keyslot, crypt", metadata(crypt + ",\"2\":" + segment("linear", true), plain), 3, false},
        {"no reencrypt keyslot, linear", metadata(linear, plain), 6, false},
        {"no reencrypt keyslot, linear and crypt", metadata(both, plain), 0, false},
        {"no reencrypt keyslot, no segment", metadata("", plain), 0, false},
        {"another mode", metadata(linear, "\"0\":" + reencrypt_keyslot("reencrypt")), 0, false},
        // Keys are compared as texts: "10" comes before "2".
        {"first reencrypt keyslot in text order", metadata(linear, "\"2\":" + reencrypt_keyslot("decrypt") + ",\"10\":" + reencrypt_keyslot("encrypt")), 1, false},
        // The search stops at the first reencrypt keyslot: what follows it is never read.
        {"keyslots after the first reencrypt one", metadata(linear, "\"0\":" + reencrypt_keyslot("encrypt") + ",\"1\":{\"type\":\"reencrypt\"}"), 1, false},
        {"not JSON", "LUKS2 metadata {", 0, true},
        {"no segments", "{\"keyslots\":{" + encrypt + "}}", 0, true},
        {"no keyslots", "{\"segments\":{" + linear + "}}", 0, true},
        {"segments not an object", "{\"keyslots\":{},\"segments\":[" + segment("linear") + "]}", 0, true},
        {"flagged segment without a type", metadata(linear + ",\"1\":{\"flags\":[]}", encrypt), 0, true},
        {"segment type not a text", metadata("\"0\":{\"type\":7}", encrypt), 0, true},
        {"keyslot without a type before the reencrypt one", metadata(linear, "\"0\":{},\"1\":" + reencrypt_keyslot("encrypt")), 0, true},
        {"reencrypt keyslot without a mode", metadata(linear, "\"0\":{\"type\":\"reencrypt\"}"), 0, true},
        {"mode not a text", metadata(linear, "\"0\":{\"type\":\"reencrypt\",\"mode\":1}"), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = metadata_file(c.json);
        bed::LogCapture log;
        EXPECT_EQ(get_luks_reencrypt_status(path), c.status);
        const auto lines = log.lines();
        if (c.error_line) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, err);
            EXPECT_EQ(lines[0].text.rfind(STATUS_ERROR_PREFIX, 0), 0u) << lines[0];
            EXPECT_GT(lines[0].text.size(), STATUS_ERROR_PREFIX.size()) << "the reader's error text is missing";
        } else {
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
    }
}

TEST(LuksStatus, ReadsTheMetadataTextUpToTheFirstNul) {
    const std::string json = metadata("\"0\":" + segment("linear"), "\"0\":" + reencrypt_keyslot("encrypt"));
    EXPECT_EQ(read_luks2_json(metadata_file(json), 0), json);

    // Without a NUL the text runs to the end of the device.
    bed::write_file("/tmp/no-nul.bin", std::string(4096, '\0') + "{\"a\":1}");
    EXPECT_EQ(read_luks2_json("/tmp/no-nul.bin", 0), "{\"a\":1}");

    // A NUL right at byte 4096 (a device without LUKS2 metadata): the empty text, status 0, no
    // line at all.
    bed::write_file("/tmp/zeros.bin", std::string(8192, '\0'));
    bed::LogCapture log;
    EXPECT_EQ(read_luks2_json("/tmp/zeros.bin", 0), "");
    EXPECT_EQ(get_luks_reencrypt_status("/tmp/zeros.bin"), 0);
    EXPECT_TRUE(log.lines().empty());
}

// A binary header that declares header_size (big-endian, 8 bytes in), then text with no NUL.
std::string sized_header(std::uint64_t header_size) {
    std::string header(4096, 'H');
    for (int i = 0; i < 8; ++i) {
        header[8 + i] = static_cast<char>((header_size >> (8 * (7 - i))) & 0xff);
    }
    return header;
}

TEST(LuksStatus, ReadsNoMoreThanTheJsonAreaTheHeaderDeclares) {
    constexpr std::uint64_t MAX_JSON_AREA = (4 << 20) - 4096;
    struct Case {
        const char* what;
        std::uint64_t header_size;
        std::uint64_t expected_length;
    };
    const Case cases[] = {
        {"the size cryptsetup writes by default", 16384, 12288},
        {"the largest header LUKS2 allows", 4 << 20, MAX_JSON_AREA},
        {"larger than LUKS2 allows", 64 << 20, MAX_JSON_AREA},
        {"no room for a JSON area", 4096, MAX_JSON_AREA},
        {"zero", 0, MAX_JSON_AREA},
    };
    const std::string text((5 << 20), 'j');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bed::write_file("/tmp/long.bin", sized_header(c.header_size) + text);
        EXPECT_EQ(read_luks2_json("/tmp/long.bin", 0), text.substr(0, c.expected_length));
    }
    // A NUL inside the area still ends the text there.
    bed::write_file("/tmp/short.bin", sized_header(16384) + "{}" + std::string(1, '\0') + text);
    EXPECT_EQ(read_luks2_json("/tmp/short.bin", 0), "{}");
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(LuksStatus, DeviceWithoutNulKeepsMemoryBoundedAndItsStatus) {
    // 64 MiB with no NUL byte after the binary header. Made by child processes so that this
    // process's peak memory shows only what the status read takes.
    const std::string json = metadata("\"0\":" + segment("linear"), "\"0\":" + reencrypt_keyslot("encrypt"));
    struct Case {
        const char* what;
        char fill;
        std::string header;
        int status;
        bool error_line;
    };
    const Case cases[] = {
        // Metadata followed by blanks parses whole or cut: an interrupted start either way.
        {"metadata then blanks", ' ', sized_header(16384) + json, 1, false},
        {"text that is not JSON", 'x', std::string(4096, 'H'), 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = bed::image_path("no-nul");
        bed::must("head -c 67108864 /dev/zero | tr '\\0' '" + std::string(1, c.fill) + "' > " + path);
        bed::write_file("/tmp/head.bin", c.header);
        bed::must("dd if=/tmp/head.bin of=" + path + " conv=notrunc status=none");
        bed::LogCapture log;
        const long before = peak_rss_kib();
        EXPECT_EQ(get_luks_reencrypt_status(path), c.status);
        EXPECT_LT(peak_rss_kib() - before, 32 * 1024) << "KiB of peak memory taken by the status read";
        const auto lines = log.lines();
        EXPECT_EQ(lines.size(), c.error_line ? 1u : 0u);
        bed::must("rm -f " + path);
    }
}

TEST(LuksStatus, ReadsBeyondFourGibibytes) {
    // A sparse file: the text sits 4096 bytes after an offset that does not fit in 32 bits.
    const std::uint64_t offset = 5ULL << 30;
    const std::string path = bed::image_path("far");
    bed::must("truncate -s " + std::to_string(offset + 8192) + " " + path);
    bed::must("printf '%s' '{\"far\":true}' | dd of=" + path + " bs=1 seek=" + std::to_string(offset + 4096) +
              " conv=notrunc status=none");
    EXPECT_EQ(read_luks2_json(path, offset), "{\"far\":true}");
    EXPECT_EQ(read_luks2_json(path, 0), "");
}

TEST(LuksStatus, UnreadableDeviceGivesStatusZeroWithItsOwnLine) {
    bed::LogCapture log;
    EXPECT_EQ(get_luks_reencrypt_status("/dev/no-such-device"), 0);
    EXPECT_EQ(log.lines(), (std::vector<bed::LogLine>{{err, "failed to open luks2 device /dev/no-such-device"}}));

    // A position beyond what a 64-bit file offset can hold cannot be reached.
    log.clear();
    bed::write_file("/tmp/small.bin", std::string(8192, 'x'));
    EXPECT_EQ(read_luks2_json("/tmp/small.bin", 1ULL << 63), "");
    EXPECT_EQ(log.lines(), (std::vector<bed::LogLine>{{err, "failed to seek device /tmp/small.bin"}}));
}

TEST(LuksStatus, HeadersWrittenByCryptsetup) {
    // The first step of an in-place encryption: a reencrypt keyslot in mode "encrypt" over
    // linear segments.
    bed::LoopFile started(bed::image_path("started"), 64 << 20);
    bed::luks_init_only(started.loop);
    // An ordinary LUKS2 volume: crypt segments and no reencrypt keyslot.
    bed::LoopFile volume(bed::image_path("volume"), 64 << 20);
    bed::format_luks_volume(volume.loop, {""});

    bed::LogCapture log;
    EXPECT_EQ(get_luks_reencrypt_status(started.loop), 1);
    EXPECT_EQ(get_luks_reencrypt_status(volume.loop), 3);

    // Damaged binary headers leave the metadata readable: the status stays what it was.
    bed::damage_luks_checksums(started.loop);
    EXPECT_EQ(get_luks_reencrypt_status(started.loop), 1);
    bed::damage_luks_magics(volume.loop);
    EXPECT_EQ(get_luks_reencrypt_status(volume.loop), 3);
    EXPECT_TRUE(log.lines().empty());
}

struct RepairCase {
    const char* what;
    bool init_only;         // the first step of an in-place encryption, else a plain volume
    void (*damage)(const std::string&);
    bool repairable;
};

TEST(LuksRepair, SucceedsOnlyOnAHeaderItCanRead) {
    const std::vector<RepairCase> cases = {
        {"clean init-only header", true, nullptr, true},
        {"clean plain volume", false, nullptr, true},
        {"init-only, magics zeroed", true, bed::damage_luks_magics, false},
        {"init-only, checksums damaged", true, bed::damage_luks_checksums, false},
        {"plain volume, checksums damaged", false, bed::damage_luks_checksums, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bed::LoopFile dev(bed::image_path("repair"), 64 << 20);
        if (c.init_only) {
            bed::luks_init_only(dev.loop);
        } else {
            bed::format_luks_volume(dev.loop, {""});
        }
        if (c.damage != nullptr) {
            c.damage(dev.loop);
        }
        const int status = run_cryptsetup_repair(dev.loop, "");
        if (c.repairable) {
            EXPECT_EQ(status, 0);
        } else {
            EXPECT_NE(status, 0);
        }
    }
}

TEST(LuksRepair, WritesTheInputAndOneNewlineAndReturnsTheExitStatus) {
    // Records its arguments and the bytes on its standard input, then ends as told.
    const std::string recorder =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$*\" > /tmp/repair-args\n"
        "od -An -tx1 > /tmp/repair-stdin\n"
        "exec sh -c \"$(cat /tmp/repair-end)\"\n";
    bed::bind_standin("/sbin/cryptsetup", recorder);

    bed::write_file("/tmp/repair-end", "exit 0");
    EXPECT_EQ(run_cryptsetup_repair("/dev/sdz9", ""), 0);
    EXPECT_EQ(bed::read_file("/tmp/repair-args"), "repair --batch-mode /dev/sdz9\n");
    EXPECT_EQ(bed::read_file("/tmp/repair-stdin"), " 0a\n");

    bed::write_file("/tmp/repair-end", "exit 3");
    EXPECT_EQ(run_cryptsetup_repair("/dev/sdz9", "pw"), 3);
    EXPECT_EQ(bed::read_file("/tmp/repair-stdin"), " 70 77 0a\n");

    // Killed by a signal: not a repair that succeeded.
    bed::write_file("/tmp/repair-end", "kill -9 $$; sleep 5");
    EXPECT_NE(run_cryptsetup_repair("/dev/sdz9", ""), 0);
}

TEST(LuksRepair, ProgramThatCannotStartIsAFailure) {
    bed::bind_standin("/sbin/cryptsetup", "#!/no/such/interpreter\n");
    EXPECT_NE(run_cryptsetup_repair("/dev/sdz9", ""), 0);
}

}  // namespace
