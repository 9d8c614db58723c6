#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base64.h"

// RFC 4648's test vectors, as the libb64 stream coder writes and reads them.
TEST(Base64, KnownVectorsRoundTrip) {
    const std::pair<std::string, std::string> cases[] = {
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : cases) {
        std::string encoded = base64_encode(plain);
        // The stream encoder ends its output with a line feed.
        ASSERT_FALSE(encoded.empty());
        EXPECT_EQ(encoded.back(), '\n') << plain;
        encoded.pop_back();
        EXPECT_EQ(encoded, coded) << plain;
        EXPECT_EQ(base64_decode(coded), plain) << coded;
    }
}

TEST(Base64, DecoderSkipsLineFeedsAndForeignCharacters) {
    EXPECT_EQ(base64_decode("Zm9v\nYmFy\n"), "foobar");
    EXPECT_EQ(base64_decode("\n\n==\n"), "");
}

TEST(Base64, BinaryAcrossManyBlocksRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 50000; ++i) {
        bytes.push_back(static_cast<char>((i * 131) & 0xff));
    }
    const std::string encoded = base64_encode(bytes);
    // Long output is broken into lines, which the decoder must skip.
    EXPECT_NE(encoded.find('\n'), encoded.size() - 1);
    EXPECT_EQ(base64_decode(encoded), bytes);
}
