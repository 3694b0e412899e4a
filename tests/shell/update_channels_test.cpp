/*
 * Checks how update endpoints are chosen and checked. update_endpoints_for_channel builds fixed
 * URL lists for "stable" and "candidate" from compiled-in build settings.
 * collect_configured_endpoints accepts a JSON array only when every element is a string.
 * parse_update_endpoints turns texts into URLs in order, and one bad text fails the whole list
 * with a single error.
 */
#include "shell/update_channels.h"

#include "context/build_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The error text, or "" when the call succeeded.
template <class T> std::string failure_text(const kivo::Result<T>& result)
{
    return result ? std::string() : result.error();
}

namespace settings = kivo::context::build_settings;

TEST(UpdateChannels, BuildTheStableAndCandidateListsFromTheBuildSettings)
{
    const auto stable = kivo::shell::update_endpoints_for_channel("stable");
    ASSERT_TRUE(stable) << stable.error();
    ASSERT_EQ(stable->size(), 2u);
    // The stable list tries the asset host first, then the code host's latest-release download.
    EXPECT_EQ((*stable)[0], "https://" + std::string(settings::update_asset_host) + "/kivo/desktop/stable/latest.json");
    EXPECT_EQ((*stable)[1],
        "https://" + std::string(settings::update_code_host) + "/" + std::string(settings::update_code_organisation)
            + "/kivo-desktop/releases/latest/download/latest.json");

    const auto candidate = kivo::shell::update_endpoints_for_channel("candidate");
    ASSERT_TRUE(candidate) << candidate.error();
    ASSERT_EQ(candidate->size(), 1u);
    EXPECT_EQ(
        (*candidate)[0], "https://" + std::string(settings::update_asset_host) + "/kivo/desktop/candidate/latest.json");
}

TEST(UpdateChannels, HaveTheContractLengthsWithTheDefaultSettings)
{
    // The release contract counts bytes of the compiled-in texts.
    const auto stable = kivo::shell::update_endpoints_for_channel("stable").value();
    const auto candidate = kivo::shell::update_endpoints_for_channel("candidate").value();
    // These lengths hold only for the default build settings: changing a host or organisation text
    // changes them.
    EXPECT_EQ(stable[0].size(), 58u) << stable[0];
    EXPECT_EQ(stable[1].size(), 77u) << stable[1];
    EXPECT_EQ(candidate[0].size(), 61u) << candidate[0];
}

TEST(UpdateChannels, RefuseEveryOtherChannelName)
{
    // Channel names match exactly, with no case folding or trimming.
    for (const std::string name : { "Stable", "STABLE", "beta", "", "stable ", "candidate\n" })
        EXPECT_EQ(failure_text(kivo::shell::update_endpoints_for_channel(name)), "Unsupported Kivo update channel")
            << testing::PrintToString(name);
}

TEST(UpdateChannels, CollectConfiguredEndpointsOnlyWhenAllAreStrings)
{
    const auto texts = nlohmann::json::parse(R"(["https://a.example/x", "not even a url", ""])");
    // Strings pass through unchecked, even one that is not a URL or is empty, and an empty array
    // gives an empty list.
    EXPECT_EQ(kivo::shell::collect_configured_endpoints(texts.get_ref<const nlohmann::json::array_t&>()).value(),
        (std::vector<std::string> { "https://a.example/x", "not even a url", "" }));
    EXPECT_TRUE(kivo::shell::collect_configured_endpoints({}).value().empty());

    // Numbers, booleans, null, arrays and objects all fail, even when mixed with valid strings.
    for (const char* array :
        { R"(["https://a.example/x", 5])", R"([true])", R"([null])", R"([["x"]])", R"([{"u": "x"}])" }) {
        const auto elements = nlohmann::json::parse(array);
        EXPECT_EQ(
            failure_text(kivo::shell::collect_configured_endpoints(elements.get_ref<const nlohmann::json::array_t&>())),
            "updater endpoints must be strings")
            << array;
    }
}

TEST(UpdateChannels, ParseEndpointsAsUrlsInOrder)
{
    auto stable = kivo::shell::update_endpoints_for_channel("stable").value();
    const auto urls = kivo::shell::parse_update_endpoints(stable);
    ASSERT_TRUE(urls) << urls.error();
    ASSERT_EQ(urls->size(), 2u);
    EXPECT_EQ((*urls)[0].href, stable[0]);
    EXPECT_EQ((*urls)[0].host, settings::update_asset_host);
    EXPECT_EQ((*urls)[1].href, stable[1]);
    EXPECT_EQ((*urls)[1].host, settings::update_code_host);
    EXPECT_TRUE(kivo::shell::parse_update_endpoints({}).value().empty());

    // Each bad text is placed after a good one, showing that a later failure still fails the whole
    // list.
    for (const char* bad :
        { "assets.example.com", "https://", "https://exa mple.com/x", "https://a.example:99999/", "" })
        EXPECT_EQ(failure_text(kivo::shell::parse_update_endpoints({ stable[0], bad })), "Invalid updater endpoint")
            << bad;
    // Parsing lowercases the scheme and host and drops the default port 443.
    EXPECT_EQ(kivo::shell::parse_update_endpoint("HTTPS://Assets.Example.COM:443/p").value().href,
        "https://assets.example.com/p");
}

} // namespace
