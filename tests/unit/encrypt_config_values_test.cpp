#include <gtest/gtest.h>

#include "encrypt_config.h"

namespace {

struct TextCase {
    bool (*check)(const std::string&);
    const char* what;
    std::string text;
    bool valid;
};

const TextCase TEXT_CASES[] = {
    {valid_device_spec, "device", "/dev/vda2", true},
    {valid_device_spec, "device", "UUID=3f2a-77", true},
    {valid_device_spec, "device", "PARTUUID=0a1b2c3d-02", true},
    {valid_device_spec, "device", "/dev/", false},
    {valid_device_spec, "device", "/dev/mapper/x", false},
    {valid_device_spec, "device", "LABEL=root", false},
    {valid_device_spec, "device", "uuid=3f2a", false},
    {valid_device_spec, "device", "/dev/vda2\n", false},
    {valid_device_spec, "device", " /dev/vda2", false},
    {valid_volume_name, "volume", "root_crypt-1", true},
    {valid_volume_name, "volume", "", false},
    {valid_volume_name, "volume", "root crypt", false},
    {valid_volume_name, "volume", "root/crypt", false},
    {valid_cipher, "cipher", "aes-xts-plain64", true},
    {valid_cipher, "cipher", "sm4_2-xts-plain64", true},
    {valid_cipher, "cipher", "AES-xts-plain64", false},
    {valid_cipher, "cipher", "aes-cbc-essiv", false},
    {valid_cipher, "cipher", "-xts-plain64", false},
    {valid_cipher, "cipher", "aes-xts-plain64-", false},
};

struct KeySizeCase {
    std::string text;
    std::optional<std::int32_t> bits;
};

// Read as atoi reads: white space, a sign, digits up to the first other character. Sizes that
// make no whole bytes, none at all, and numbers past 32 bits are refused.
const KeySizeCase KEY_SIZE_CASES[] = {
    {"512", 512},
    {"256", 256},
    {"  +256", 256},
    {"256bits", 256},
    {"8", 8},
    {"2147483640", 2147483640},
    {"0", std::nullopt},
    {"", std::nullopt},
    {"abc", std::nullopt},
    {"-256", std::nullopt},
    {"255", std::nullopt},
    {"4", std::nullopt},
    {"2147483648", std::nullopt},
    {"99999999999999999999", std::nullopt},
};

}  // namespace

TEST(EncryptConfigValues, Texts) {
    for (const TextCase& c : TEXT_CASES) {
        EXPECT_EQ(c.check(c.text), c.valid) << c.what << " \"" << c.text << "\"";
    }
}

TEST(EncryptConfigValues, KeySizes) {
    for (const KeySizeCase& c : KEY_SIZE_CASES) {
        EXPECT_EQ(valid_key_size(c.text), c.bits) << "key size \"" << c.text << "\"";
    }
}

// The pattern test as a caller of the reader uses it: the whole text must match, not a part of it.
TEST(EncryptConfigValues, RegexMatchesTheWholeText) {
    struct Case {
        std::string text;
        std::string pattern;
        bool matches;
    };
    const Case cases[] = {
        {"abc", "abc", true},
        {"abc", "b", false},
        {"xabc", "abc", false},
        {"abcx", "abc", false},
        {"abc", "a.c|zz", true},
        {"", "a*", true},
        {"", "a+", false},
        {"a\nb", "a.b", false},
        {"abc", "(", false},  // a pattern that does not compile matches nothing
        {std::string(20000, 'a'), "a*", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(regex_matches(c.text, c.pattern), c.matches) << "\"" << c.text.substr(0, 20) << "\" ~ " << c.pattern;
    }
}
