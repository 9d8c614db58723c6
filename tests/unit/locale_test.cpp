#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <unistd.h>

#include <libintl.h>

#include "../bed/log_capture.h"
#include "locale_env.h"

namespace {

const char* const TOUCHED[] = {"LANG", "LANGUAGE", "LC_ALL"};

// Keeps the variables the tests change, and the C locale, as they were before each test; the
// locale file lives in the working directory (the build tree) and is removed afterwards.
class LocaleFile : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : TOUCHED) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        std::setlocale(LC_ALL, "C");
        std::remove(path_.c_str());
    }
    const std::string& write(const std::string& content) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
        return path_;
    }
    std::optional<std::string> env(const char* name) {
        const char* value = std::getenv(name);
        return value == nullptr ? std::nullopt : std::optional<std::string>(value);
    }

    const std::string path_ = "locale-test-" + std::to_string(getpid());
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct LineCase {
    std::string line;
    bool logged;
    std::optional<std::string> lang;  // LANG afterwards; nullopt = left as it was ("before")
};

const LineCase LINE_CASES[] = {
    {"LANG=C.UTF-8", true, "C.UTF-8"},
    {"LANG=", false, std::nullopt},
    {"LANG==x", true, ""},
    {"LANG=a=b", true, "a"},
    {"=x", true, std::nullopt},
    {"LANG", false, std::nullopt},
    {"", false, std::nullopt},
    {"LANG=\"de_DE.UTF-8\"", true, "\"de_DE.UTF-8\""},
    {"LANG=C.UTF-8\r", true, "C.UTF-8\r"},
    {"LANG= C.UTF-8 ", true, " C.UTF-8 "},
};

}  // namespace

TEST_F(LocaleFile, EachLineIsLoggedAndSetVerbatim) {
    for (const LineCase& c : LINE_CASES) {
        setenv("LANG", "before", 1);
        bed::LogCapture log;
        load_locale_environment(write(c.line + "\n"));
        std::vector<bed::LogLine> expected;
        if (c.logged) {
            expected.push_back({spdlog::level::info, "locale " + c.line});
        }
        EXPECT_EQ(log.lines(), expected) << "line: \"" << c.line << "\"";
        EXPECT_EQ(env("LANG"), c.lang.value_or("before")) << "line: \"" << c.line << "\"";
    }
}

TEST_F(LocaleFile, EveryLineInOrderAndTheLastWithoutLineFeed) {
    setenv("LANGUAGE", "old", 1);
    bed::LogCapture log;
    load_locale_environment(write("LANGUAGE=de\nLANG=de_DE.UTF-8\n\nLC_ALL=C.UTF-8"));
    EXPECT_EQ(log.lines(), (std::vector<bed::LogLine>{{spdlog::level::info, "locale LANGUAGE=de"},
                                                      {spdlog::level::info, "locale LANG=de_DE.UTF-8"},
                                                      {spdlog::level::info, "locale LC_ALL=C.UTF-8"}}));
    EXPECT_EQ(env("LANGUAGE"), "de");
    EXPECT_EQ(env("LANG"), "de_DE.UTF-8");
    EXPECT_EQ(env("LC_ALL"), "C.UTF-8");
    // The locale is then taken from the environment just changed, and the domain is selected.
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C.UTF-8");
    EXPECT_STREQ(textdomain(nullptr), "brix-crypt");
}

TEST_F(LocaleFile, MissingFileChangesNothingButStillSelectsLocaleAndDomain) {
    setenv("LANG", "before", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    textdomain("messages");
    bed::LogCapture log;
    load_locale_environment(path_ + "-missing");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(env("LANG"), "before");
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C.UTF-8");
    EXPECT_STREQ(textdomain(nullptr), "brix-crypt");
}

// Anything at the locale file's name that is not a regular file of sensible size is read as a file
// that cannot be read: it sets nothing and holds nothing up (a FIFO without a writer would block an
// open that waits; a link to an endless device would be read without end).
TEST_F(LocaleFile, WhatIsNoSmallRegularFileSetsNothing) {
    struct Case {
        const char* what;
        std::string setup;  // a shell command that makes the entry at $P
    };
    const Case cases[] = {
        {"FIFO", "mkfifo \"$P\""},
        {"link to an endless device", "ln -s /dev/zero \"$P\""},
        {"directory", "mkdir \"$P\""},
        {"larger than a locale file can be", "{ echo LANG=big; head -c 70000 /dev/zero | tr '\\0' x; } > \"$P\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system(("rm -rf " + path_ + " && P=" + path_ + " && " + c.setup).c_str()), 0);
        setenv("LANG", "before", 1);
        bed::LogCapture log;
        load_locale_environment(path_);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(env("LANG"), "before");
        EXPECT_STREQ(textdomain(nullptr), "brix-crypt");
        std::system(("rm -rf " + path_).c_str());
    }
}

TEST_F(LocaleFile, LinkToARegularFileIsRead) {
    // /etc is root's: a distribution may well make the locale file a link.
    const std::string target = write("LANG=C.UTF-8\n");
    const std::string link = path_ + "-link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    setenv("LANG", "before", 1);
    load_locale_environment(link);
    EXPECT_EQ(env("LANG"), "C.UTF-8");
    std::remove(link.c_str());
}
