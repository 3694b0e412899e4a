/*
 * Checks that get_home reads HOME from an Environment and answers plain text, never an error, in
 * each case shown.
 */
#include "shell/home.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using kivo::platform::Environment;

Environment environment(std::initializer_list<std::pair<const std::string, std::string>> values)
{
    return Environment(std::map<std::string, std::string>(values));
}

TEST(HomeDirectory, GetHomeAnswersTextAndNeverAnError)
{
    EXPECT_EQ(kivo::shell::get_home(environment({ { "HOME", "/home/alice" } })), "/home/alice");
    // A HOME holding an escaped byte comes back with that byte swapped for an escaped sequence
    // instead of failing.
    EXPECT_EQ(kivo::shell::get_home(environment({ { "HOME", "/home/al\xFFice" } })), "/home/al\xEF\xBF\xBDice");
    // HOME and USERPROFILE both set but empty give the same empty answer as an Environment with
    // nothing set.
    EXPECT_EQ(kivo::shell::get_home(environment({ { "HOME", "" }, { "USERPROFILE", "" } })), "");
    EXPECT_EQ(kivo::shell::get_home(Environment()), "");
}

} // namespace
