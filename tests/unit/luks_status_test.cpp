#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "../bed/log_capture.h"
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

namespace {

using bed::LogCapture;
using bed::LogLine;

const std::string STATUS_ERROR = "failed to get luks status: ";

// Metadata of an interrupted start with one more member, "x": arrays nested that deep.
std::string started_with_nesting(int depth) {
    return R"({"segments":{"0":{"type":"linear"}},"keyslots":{"0":{"type":"reencrypt","mode":"encrypt"}},"x":)" +
           std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']') + "}";
}

}  // namespace

TEST(LuksStatusBounds, NestingDeeperThanTheLimitIsRefusedLikeATextThatIsNotJson) {
    struct Case {
        const char* what;
        std::string text;
        LuksReencryptStatus status;
        std::vector<LogLine> lines;
    };
    // The object around "x" is the first level.
    const Case cases[] = {
        {"64 levels", started_with_nesting(METADATA_MAX_DEPTH - 1), REENCRYPT_ENCRYPT_STARTED, {}},
        {"65 levels", started_with_nesting(METADATA_MAX_DEPTH), REENCRYPT_NONE,
         {{spdlog::level::err, STATUS_ERROR + "metadata nested deeper than 64 levels"}}},
        // Unclosed: the depth is refused before the text is known not to be JSON.
        {"65 open levels", std::string(METADATA_MAX_DEPTH + 1, '['), REENCRYPT_NONE,
         {{spdlog::level::err, STATUS_ERROR + "metadata nested deeper than 64 levels"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(reencrypt_status_of_metadata(c.text), c.status);
        EXPECT_EQ(log.lines(), c.lines);
    }
}

namespace {

// The largest JSON area LUKS2 allows: a 4 MiB header less its 4096-byte binary part.
constexpr std::size_t BINARY_HEADER = 4096;
constexpr std::size_t JSON_AREA = (4 << 20) - BINARY_HEADER;

// A device in an anonymous file, reachable by path: a binary header that declares the largest
// header, then a JSON area, NUL-padded. The area is written piece by piece, so that this process
// never holds it: its peak memory is then the status reader's.
class HostileDevice {
public:
    HostileDevice() : fd_(memfd_create("luks-area", MFD_CLOEXEC)) {
        std::string header(BINARY_HEADER, '\0');
        header.replace(0, 6, "LUKS\xba\xbe", 6);
        header[7] = 2;
        header[8 + 5] = 0x40;  // header size 0x400000, big-endian
        put(header);
    }
    ~HostileDevice() { close(fd_); }
    HostileDevice(const HostileDevice&) = delete;
    HostileDevice& operator=(const HostileDevice&) = delete;

    // Opens with open, adds item(0), item(1), ... separated by commas while the area has room,
    // closes with close and pads the area with NUL bytes.
    void fill(char open, char close, const std::function<std::string(std::size_t)>& item) {
        std::string text(1, open);
        std::size_t length = 1;
        for (std::size_t i = 0;; ++i) {
            const std::string next = (i == 0 ? "" : ",") + item(i);
            if (length + next.size() + 1 > JSON_AREA) {
                break;
            }
            text += next;
            length += next.size();
            if (text.size() > 65536) {
                put(text);
                text.clear();
            }
        }
        put(text + close);
        pad(length + 1);
    }
    // count opening brackets, then as many closing ones.
    void nest(std::size_t count) {
        for (const char bracket : {'[', ']'}) {
            for (std::size_t done = 0; done < count; done += 65536) {
                put(std::string(std::min<std::size_t>(65536, count - done), bracket));
            }
        }
        pad(2 * count);
    }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    void put(const std::string& bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void pad(std::size_t length) {
        ASSERT_LE(length, JSON_AREA);
        put(std::string(JSON_AREA - length, '\0'));
    }

    int fd_;
};

// The process's peak resident memory in KiB since the last reset_peak_rss().
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}
bool reset_peak_rss() {
    // What an earlier case freed goes back to the system first: it is no part of this case.
    malloc_trim(0);
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5";
    clear_refs.flush();
    return static_cast<bool>(clear_refs);
}

}  // namespace

// Hostile JSON areas: each fills the 4 MiB with values that take many times their text when
// parsed into a tree. The whole process (this test included) must stay within 32 MiB while the
// status is read, and the device reads as one whose status cannot be read.
TEST(LuksStatusBounds, HostileJsonAreasCostBoundedMemory) {
    struct Case {
        const char* what;
        std::function<void(HostileDevice&)> make;
        std::string error;  // the start of the reason logged after STATUS_ERROR
    };
    const std::string too_costly = "metadata would take more than ";
    const Case cases[] = {
        {"an array of 2 M zeros", [](HostileDevice& d) { d.fill('[', ']', [](std::size_t) { return "0"; }); },
         too_costly},
        {"an object of 426 k keys",
         [](HostileDevice& d) { d.fill('{', '}', [](std::size_t i) { return "\"" + std::to_string(i) + "\":0"; }); },
         too_costly},
        {"arrays nested 2 M deep", [](HostileDevice& d) { d.nest(2000000); }, "metadata nested deeper than 64 levels"},
        // Long strings cost little more than their text: the budget lets them be parsed, and the
        // tree must still fit (it is no metadata: the reader's own error follows).
        {"an array of 64-character strings",
         [](HostileDevice& d) { d.fill('[', ']', [](std::size_t) { return "\"" + std::string(64, 's') + "\""; }); },
         "[json.exception."},
        // The area holds one such string: the reader's buffer for it comes on top of the text.
        {"an array of one string that fills the area",
         [](HostileDevice& d) { d.fill('[', ']', [](std::size_t) { return "\"" + std::string(JSON_AREA - 4, 's') + "\""; }); },
         "[json.exception."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostileDevice device;
        c.make(device);
        LogCapture log;
        ASSERT_TRUE(reset_peak_rss()) << "/proc/self/clear_refs";
        const long before = peak_rss_kib();
        EXPECT_EQ(get_luks_reencrypt_status(device.path()), REENCRYPT_NONE);
        const long peak = peak_rss_kib();
        std::cout << c.what << ": peak RSS " << peak << " KiB (" << before << " KiB before the status read)\n";
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer pads every allocation and keeps freed memory in quarantine: its
        // figure is not the program's.
#else
        EXPECT_LE(peak, 32 * 1024) << "KiB at the peak";
#endif
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text.rfind(STATUS_ERROR + c.error, 0), 0u) << lines[0];
    }
}
