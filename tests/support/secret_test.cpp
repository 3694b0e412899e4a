/*
 * Tests the comparison and generation of secrets: secrets_equal against texts that differ in one
 * character, at either end, or in length, and random_hex_secret for its length, its alphabet and a
 * new value on each call.
 */
#include "support/secret.h"

#include <gtest/gtest.h>

namespace kivo::support {
namespace {

TEST(Secret, IsEqualOnlyToItselfWhereverATextDiffers)
{
    const struct {
        std::string_view offered;
        bool equal;
    } cases[] = { { "0123abcd", true }, { "0123abce", false }, { "1123abcd", false }, { "0123abc", false },
        { "0123abcd0", false }, { "", false } };
    for (const auto& c : cases)
        EXPECT_EQ(secrets_equal(c.offered, "0123abcd"), c.equal) << c.offered;
    // Two empty texts compare equal, so an empty offer is refused only against a non-empty secret.
    EXPECT_TRUE(secrets_equal("", ""));
}

TEST(Secret, IsFreshLowercaseHexOfTheAskedLength)
{
    const auto first = random_hex_secret(64);
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_NE(random_hex_secret(64), first);
}

} // namespace
} // namespace kivo::support
