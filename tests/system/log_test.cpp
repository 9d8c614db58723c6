#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "bed/bed.h"
#include "bed/fork_run.h"
#include "bed/planted.h"
#include "log.h"
#include "luks_device.h"

// The logger is installed once per process, so every case installs it in a forked child. The
// child ends with _exit right after logging: a line that was not flushed at once is lost, as it
// would be when the boot program is killed.

namespace {

namespace fs = std::filesystem;

const std::string LOG_PREFIX = "/tmp/brix-crypt-";

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string log_name(long long ms) {
    return LOG_PREFIX + std::to_string(ms) + ".log";
}

// How many names, one a millisecond, are planted ahead of a call: far more time than a forked
// child needs to install its logger on a loaded machine.
constexpr long long PLANTED_NAMES = 10000;

// Plants at path what stands at planted: a symbolic link with the same target, or one more name
// of the same file.
void plant_again(const std::string& planted, const std::string& path) {
    struct stat st {};
    ASSERT_EQ(lstat(planted.c_str(), &st), 0) << planted;
    if (S_ISLNK(st.st_mode)) {
        std::error_code error;
        const fs::path target = fs::read_symlink(planted, error);
        ASSERT_FALSE(error) << planted;
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    } else {
        ASSERT_EQ(link(planted.c_str(), path.c_str()), 0) << path;
    }
}

std::set<std::string> log_files() {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator("/tmp")) {
        const std::string path = entry.path().string();
        if (path.rfind(LOG_PREFIX, 0) == 0) {
            found.insert(path);
        }
    }
    return found;
}

// Checks one line of the library's default layout: local date and time with milliseconds, the
// name field when name is not empty, the level word, the message. The time must lie between the
// two given moments (to the second).
void expect_line(const std::string& line, const std::string& name, const std::string& level,
                 const std::string& message, std::time_t from, std::time_t to) {
    static const std::regex layout(R"(^\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.\d{3}\] (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, layout)) << "line: " << line;
    const std::string name_field = name.empty() ? "" : "[" + name + "] ";
    EXPECT_EQ(m[2].str(), name_field + "[" + level + "] " + message);
    std::tm parts{};
    ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &parts), nullptr);
    parts.tm_isdst = -1;
    const std::time_t at = std::mktime(&parts);
    EXPECT_GE(at, from - 1) << line;
    EXPECT_LE(at, to + 1) << line;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line feed>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

int log_three_levels(char kind) {
    init_logging(kind);
    spdlog::info("locale {}", "LANG=C.UTF-8");
    spdlog::warn("disk {} is small", "/dev/loop9");
    spdlog::error("no {braces} formatted");
    return 0;
}

void expect_three_levels(const std::string& text, const std::string& name, std::time_t from, std::time_t to) {
    const std::vector<std::string> lines = split_lines(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    expect_line(lines[0], name, "info", "locale LANG=C.UTF-8", from, to);
    expect_line(lines[1], name, "warning", "disk /dev/loop9 is small", from, to);
    expect_line(lines[2], name, "error", "no {braces} formatted", from, to);
}

}  // namespace

TEST(Logging, FileKindWritesToTmpFileNamedByMilliseconds) {
    const std::set<std::string> before = log_files();
    const long long from_ms = now_ms();
    const bed::Forked child = bed::run_forked([] { return log_three_levels('f'); });
    const long long to_ms = now_ms();
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "") << "the agent's standard output carries only its passphrase";

    std::vector<std::string> created;
    for (const std::string& path : log_files()) {
        if (before.count(path) == 0) {
            created.push_back(path);
        }
    }
    ASSERT_EQ(created.size(), 1u);
    std::smatch m;
    static const std::regex name(R"(^/tmp/brix-crypt-(\d{13})\.log$)");
    ASSERT_TRUE(std::regex_match(created[0], m, name)) << created[0];
    const long long ms = std::stoll(m[1].str());
    EXPECT_GE(ms, from_ms);
    EXPECT_LE(ms, to_ms);
    expect_three_levels(bed::read_file(created[0]), "brix-crypt", from_ms / 1000, to_ms / 1000);
}

// The name depends on the millisecond of the call, which anyone can foresee. An entry planted at
// every name of the next seconds (a link to a file, a dangling link, a hard link to a file) is
// replaced by a new file that holds the lines, and nothing is written through it.
TEST(Logging, FileKindReplacesEntriesPlantedAtItsName) {
    for (std::size_t kind = 0; kind < bed::planted_links("").size(); ++kind) {
        const long long first = now_ms();
        const std::string first_name = log_name(first);
        const bed::Plant plant = bed::planted_links(first_name).at(kind);
        SCOPED_TRACE(plant.kind);
        bed::plant(first_name, plant);
        long long next = first + 1;
        for (; next < first + PLANTED_NAMES; ++next) {
            ASSERT_NO_FATAL_FAILURE(plant_again(first_name, log_name(next)));
        }
        const long long from_ms = now_ms();
        const bed::Forked child = bed::run_forked([] { return log_three_levels('f'); });
        const long long to_ms = now_ms();
        ASSERT_EQ(child.status, 0);
        ASSERT_LT(to_ms, next) << "the child ran after the planted names";

        std::vector<long long> replaced;
        for (long long ms = first; ms < next; ++ms) {
            struct stat st {};
            if (lstat(log_name(ms).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
                replaced.push_back(ms);
            }
        }
        ASSERT_EQ(replaced.size(), 1u);
        EXPECT_GE(replaced[0], from_ms);
        EXPECT_LE(replaced[0], to_ms);
        bed::expect_plant_replaced(log_name(replaced[0]));
        expect_three_levels(bed::read_file(log_name(replaced[0])), "brix-crypt", from_ms / 1000, to_ms / 1000);
        for (long long ms = first; ms < next; ++ms) {
            unlink(log_name(ms).c_str());
        }
    }
}

TEST(Logging, UncreatableFileLeavesStandardOutputCleanAndTheProcessGoesOn) {
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr), 0) << "read-only /tmp";
    const bed::Forked child = bed::run_forked([] {
        log_three_levels('f');
        std::fputs("still running", stdout);
        std::fflush(stdout);
        return 0;
    });
    umount("/tmp");
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "still running");
}

TEST(Logging, StandardOutputKindsHaveTheDefaultLayoutWithoutColours) {
    struct KindCase {
        char kind;
        std::string name;  // the name field: the built-in logger of other kinds has none
    };
    for (const KindCase& c : {KindCase{'s', "brix-crypt"}, KindCase{'x', ""}, KindCase{'F', ""}}) {
        const std::set<std::string> before = log_files();
        const std::time_t from = std::time(nullptr);
        const bed::Forked child = bed::run_forked([&] { return log_three_levels(c.kind); });
        const std::time_t to = std::time(nullptr);
        EXPECT_EQ(child.status, 0) << "kind " << c.kind;
        EXPECT_EQ(child.out.find('\x1b'), std::string::npos) << "kind " << c.kind << ": " << child.out;
        SCOPED_TRACE(std::string("kind ") + c.kind);
        expect_three_levels(child.out, c.name, from, to);
        EXPECT_EQ(log_files(), before) << "kind " << c.kind << " made a log file";
    }
}

// libcryptsetup's own messages join the log at debug level, below the threshold: the lines that
// the program logs stay as they are, nothing reaches standard error, and a debug threshold shows
// the library's words.
TEST(Logging, CryptsetupMessagesGoToTheLogAtDebugLevel) {
    struct ThresholdCase {
        spdlog::level::level_enum threshold;
        std::vector<std::pair<std::string, std::string>> lines;  // level, message
    };
    const ThresholdCase cases[] = {
        {spdlog::level::info, {{"error", "failed to init cd"}}},
        {spdlog::level::debug,
         {{"debug", "Device /dev/no-such-disk does not exist or access denied."}, {"error", "failed to init cd"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(spdlog::level::to_string_view(c.threshold).data());
        const std::string err_file = bed::image_path("stderr");
        const std::time_t from = std::time(nullptr);
        const bed::Forked child = bed::run_forked([&] {
            if (!bed::redirect_stderr(err_file)) {
                return 1;
            }
            init_logging('s');
            spdlog::default_logger()->set_level(c.threshold);
            LuksDevice device("/dev/no-such-disk");
            return device.load() ? 2 : 0;
        });
        const std::time_t to = std::time(nullptr);
        ASSERT_EQ(child.status, 0);
        EXPECT_EQ(bed::read_file(err_file), "");
        const std::vector<std::string> lines = split_lines(child.out);
        ASSERT_EQ(lines.size(), c.lines.size()) << child.out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            expect_line(lines[i], "brix-crypt", c.lines[i].first, c.lines[i].second, from, to);
        }
    }
}

// A failure inside the logging library is dropped without a word: its default report goes to
// standard error, the console next to the splash. Here a message whose format does not fit its
// arguments, with every kind of logger, and lines that the file cannot take on a full /tmp. The
// process goes on, and the lines around the failed one are written as ever.
TEST(Logging, LibraryFailuresAreDroppedWithoutAWord) {
    auto log_around_a_bad_format = [](char kind) {
        init_logging(kind);
        spdlog::info("before");
        spdlog::info(fmt::runtime("{} and {}"), "one");
        spdlog::info("after");
        return 0;
    };
    struct KindCase {
        char kind;
        std::string name;  // the name field: the built-in logger of other kinds has none
    };
    for (const KindCase& c : {KindCase{'f', "brix-crypt"}, KindCase{'s', "brix-crypt"}, KindCase{'x', ""}}) {
        SCOPED_TRACE(std::string("kind ") + c.kind);
        const std::string err_file = bed::image_path("stderr");
        const std::set<std::string> before = log_files();
        const std::time_t from = std::time(nullptr);
        const bed::Forked child = bed::run_forked([&] {
            return bed::redirect_stderr(err_file) ? log_around_a_bad_format(c.kind) : 1;
        });
        const std::time_t to = std::time(nullptr);
        ASSERT_EQ(child.status, 0);
        EXPECT_EQ(bed::read_file(err_file), "");
        std::string lines = child.out;
        if (c.kind == 'f') {
            EXPECT_EQ(child.out, "");
            std::vector<std::string> created;
            for (const std::string& path : log_files()) {
                if (before.count(path) == 0) {
                    created.push_back(path);
                }
            }
            ASSERT_EQ(created.size(), 1u);
            lines = bed::read_file(created[0]);
        }
        const std::vector<std::string> split = split_lines(lines);
        ASSERT_EQ(split.size(), 2u) << lines;
        expect_line(split[0], c.name, "info", "before", from, to);
        expect_line(split[1], c.name, "info", "after", from, to);
    }

    // /tmp full: the log file is made, and no line fits in it.
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "size=4k"), 0) << "a small /tmp";
    bed::write_file("/tmp/fill", std::string(4096, 'x'));
    const std::string err_file = bed::image_path("stderr");
    const bed::Forked child = bed::run_forked([&] {
        if (!bed::redirect_stderr(err_file)) {
            return 1;
        }
        log_three_levels('f');
        std::fputs("still running", stdout);
        std::fflush(stdout);
        return 0;
    });
    const std::set<std::string> made = log_files();
    umount("/tmp");
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "still running");
    EXPECT_EQ(bed::read_file(err_file), "");
    EXPECT_EQ(made.size(), 1u) << "the log file is made, empty";
}
