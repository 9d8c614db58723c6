#include <gtest/gtest.h>

#include "crypttab.h"

namespace {

struct OptionCase {
    std::string text;
    CrypttabOptions expected;
};

// Every way an item can be cut: empty items, trailing and leading commas, a second "=", an empty
// value, a repeated key and a bare key that overrides a value. Blanks belong to names and values.
const OptionCase OPTION_CASES[] = {
    {"", {}},
    {"a,,b", {{"", ""}, {"a", ""}, {"b", ""}}},
    {"a,", {{"a", ""}}},
    {",a", {{"", ""}, {"a", ""}}},
    {"a,,", {{"", ""}, {"a", ""}}},
    {"a=b=c", {{"a", "b"}}},
    {"a=", {{"a", ""}}},
    {"a==b", {{"a", ""}}},
    {"=x", {{"", "x"}}},
    {"x=1,x=2", {{"x", "2"}}},
    {"x=1,x", {{"x", ""}}},
    {"tpm2-device=auto,discard", {{"discard", ""}, {"tpm2-device", "auto"}}},
    {" tpm2-device = auto ,Discard", {{" tpm2-device ", " auto "}, {"Discard", ""}}},
    {"luks,keyscript=/lib/brix-askpass,tries=0", {{"keyscript", "/lib/brix-askpass"}, {"luks", ""}, {"tries", "0"}}},
};

}  // namespace

TEST(CrypttabOptions, ItemsKeysAndValues) {
    for (const OptionCase& c : OPTION_CASES) {
        EXPECT_EQ(parse_crypttab_options(c.text), c.expected) << "option text: \"" << c.text << "\"";
    }
}
