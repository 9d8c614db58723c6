// The device's fingerprint and copy-back mark as the driver judges them once read: a file is
// usable only as one line of 32 lower-case hexadecimal digits, and a mark only beside a usable
// fingerprint holding the same md5. Which file keeps them from being used, and why, is what the
// driver's line says.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backup_files.h"

namespace {

// A well-formed fingerprint of 32 lower-case hexadecimal digits, which judge_md5_line accepts as
// usable. OTHER_MD5 has the same form but a different value, for the case of a mark that names
// another md5.
const std::string MD5 = "0123456789abcdef0123456789abcdef";
const std::string OTHER_MD5 = "fedcba9876543210fedcba9876543210";

// Folds state and md5 or fault into one string, so each case states its whole expected result as
// one text. The last return covers a state outside the three enumerators.
std::string described(const OwnFile& file) {
    switch (file.state) {
    case OwnFileState::absent:
        return "absent";
    case OwnFileState::usable:
        return "usable " + file.md5;
    case OwnFileState::unusable:
        return "unusable: " + file.fault;
    }
    return "?";
}

TEST(OwnFile, OneLineOf32LowerCaseHexadecimalDigits) {
    struct Case {
        FirstLine read;
        std::string expected;
    };
    // Each refused line misses the form in one way: one digit short, upper-case digits, a non-hex
    // 'g' or a trailing blank. A read but empty line gets its own fault, apart from a file that
    // could not be read as one line at all.
    const Case cases[] = {
        {{FirstLineStatus::absent, ""}, "absent"},
        {{FirstLineStatus::read, MD5}, "usable " + MD5},
        {{FirstLineStatus::unusable, ""}, "unusable: cannot be read as one line of 32 hexadecimal digits"},
        {{FirstLineStatus::read, ""}, "unusable: is empty"},
        {{FirstLineStatus::read, MD5.substr(1)}, "unusable: does not hold one line of 32 hexadecimal digits"},
        {{FirstLineStatus::read, "0123456789ABCDEF0123456789ABCDEF"},
         "unusable: does not hold one line of 32 hexadecimal digits"},
        {{FirstLineStatus::read, MD5.substr(0, 31) + "g"}, "unusable: does not hold one line of 32 hexadecimal digits"},
        {{FirstLineStatus::read, MD5.substr(0, 31) + " "}, "unusable: does not hold one line of 32 hexadecimal digits"},
    };
    for (const Case& c : cases) {
        // Names the judged text, so a failing expectation shows which line it was.
        SCOPED_TRACE(c.read.text);
        EXPECT_EQ(described(judge_md5_line(c.read)), c.expected);
    }
}

TEST(OwnFile, WhichFileKeepsFingerprintAndMarkFromUse) {
    // A value-initialised OwnFile stands for an absent file in these cases. The fault texts are
    // what the expected strings show after the path.
    const OwnFile absent{};
    const OwnFile usable{OwnFileState::usable, MD5, ""};
    const OwnFile other{OwnFileState::usable, OTHER_MD5, ""};
    const OwnFile empty{OwnFileState::unusable, "", "is empty"};
    const OwnFile fifo{OwnFileState::unusable, "", "is not a regular file"};
    struct Case {
        const char* name;
        OwnFile fingerprint;
        OwnFile mark;
        std::string expected;  // "" = both can be used (or are absent)
    };
    // The order the cases pin: the fingerprint's own fault goes first, then the mark's own fault,
    // then the mark's relation to the fingerprint. A usable mark needs a usable fingerprint that
    // holds the same md5.
    const Case cases[] = {
        {"nothing", absent, absent, ""},
        {"a fingerprint", usable, absent, ""},
        {"a fingerprint and its mark", usable, usable, ""},
        {"an unusable fingerprint", empty, absent, "F: is empty"},
        {"an unusable fingerprint goes first", empty, fifo, "F: is empty"},
        {"an unusable mark", usable, fifo, "M: is not a regular file"},
        {"an unusable mark without its fingerprint", absent, fifo, "M: is not a regular file"},
        {"a mark without its fingerprint", absent, usable, "M: is a copy-back mark without the md5 file F beside it"},
        {"a mark of another md5", usable, other, "M: holds another md5 than the md5 file F beside it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "F" and "M" are passed only so the result can name the file that stops use. An empty
        // optional means both can be used.
        const std::optional<UnusableFile> found = unusable_own_file("F", c.fingerprint, "M", c.mark);
        EXPECT_EQ(found ? found->path + ": " + found->fault : "", c.expected);
    }
}

}  // namespace
