/*
 * Checks that generate_uuid returns 36 lowercase hex characters with hyphens at positions 8, 13,
 * 18 and 23, and that a second call returns a different value.
 */
#include <gtest/gtest.h>

#include "uuid.h"

TEST(Uuid, LowerCaseTextInGroupsOf8_4_4_4_12) {
    const std::string first = generate_uuid();
    ASSERT_EQ(first.size(), 36u) << first;
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(first[i], '-') << first;
        } else {
            EXPECT_TRUE((first[i] >= '0' && first[i] <= '9') || (first[i] >= 'a' && first[i] <= 'f')) << first;
        }
    }
    EXPECT_NE(generate_uuid(), first);
}
