/*
 * Checks build_app_context: the configuration and package identity it carries, its default window
 * icon, and that its asset table serves the main window's page. It also checks which strings
 * parse_semantic_version accepts and rejects. Some tests pass an empty table, which shows that the
 * configuration and the package data do not come from the assets.
 */
#include "context/app_context.h"
#include "context/generated_assets.h"
#include "window_shell/app_assets.h"

#include <gtest/gtest.h>

#include <algorithm>

using kivo::context::build_app_context;

TEST(AppContext, HoldsTheCompiledInConfiguration)
{
    const auto context = build_app_context(kivo::generated::embedded_asset_table());
    const auto& config = context.config;
    EXPECT_EQ(config.product_name, "Kivo");
    EXPECT_EQ(config.version, "1.2.1");
    EXPECT_EQ(config.identifier, "com.orvetta.kivo");
    // No content security policy is configured, so none is expected.
    EXPECT_FALSE(config.content_security_policy);
    EXPECT_EQ(config.build.dev_url, "http://localhost:1420/");

    ASSERT_EQ(config.windows.size(), 1u);
    const auto& main = config.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_FALSE(main.create);
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Kivo");
    EXPECT_EQ(main.width, 1100.0);
    EXPECT_EQ(main.height, 760.0);
    EXPECT_EQ(main.min_width, 720.0);
    EXPECT_EQ(main.min_height, 480.0);
    // Every window flag that should be on is checked in one expression, so a failure names the
    // expression rather than the flag.
    EXPECT_TRUE(main.resizable && main.decorations && main.visible && main.focus && main.drag_drop_enabled);
    EXPECT_FALSE(main.fullscreen || main.maximized || main.transparent || main.use_https_scheme);

    EXPECT_EQ(config.bundle.icons,
        (std::vector<std::string> {
            "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" }));
    EXPECT_EQ(config.bundle.external_binaries, (std::vector<std::string> { "binaries/kivo", "binaries/quilx" }));
}

TEST(AppContext, TheUpdaterSettingsHoldTheTwoEndpointsAndTheKey)
{
    // An empty asset table is enough here, because the updater settings come from the
    // configuration.
    const auto context = build_app_context({});
    ASSERT_EQ(context.config.plugins.size(), 1u);
    const auto& updater = context.config.plugins.at("updater");
    ASSERT_TRUE(updater.is_object());
    ASSERT_EQ(updater.size(), 2u);
    ASSERT_EQ(updater.at("endpoints").size(), 2u);
    // Only the lengths of the endpoints are pinned, not their text.
    EXPECT_EQ(updater["endpoints"][0].get<std::string>().size(), 58u);
    EXPECT_EQ(updater["endpoints"][1].get<std::string>().size(), 77u);
    const auto key = updater.at("pubkey").get<std::string>();
    EXPECT_EQ(key.size(), 152u);
    // The key may hold only letters, digits and the base64 symbols '+', '/' and '='; its value is
    // not checked.
    EXPECT_TRUE(std::all_of(key.begin(), key.end(),
        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='; }));
}

TEST(AppContext, CarriesThePackageIdentityAndTheIcon)
{
    const auto context = build_app_context({});
    EXPECT_EQ(context.package.name, "Kivo");
    // Empty pre-release and build parts make the text exactly three numbers, as the next line
    // checks.
    EXPECT_EQ(context.package.version, (kivo::context::SemanticVersion { 1, 2, 1, "", "" }));
    EXPECT_EQ(context.package.version.text(), "1.2.1");
    EXPECT_EQ(context.package.authors, "Orvetta");
    EXPECT_EQ(context.package.build_package_name, "kivo-desktop");
    EXPECT_EQ(context.default_window_icon.width, 32u);
    EXPECT_EQ(context.default_window_icon.height, 32u);
    // 32 by 32 pixels at four RGBA bytes each gives 32 * 32 * 4 = 4096 bytes.
    EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
    EXPECT_FALSE(context.app_icon);
    EXPECT_FALSE(context.plugin_global_scripts);
}

TEST(AppContext, ThePageOfWindowMainIsTheEmbeddedIndex)
{
    const auto context = build_app_context(kivo::generated::embedded_asset_table());
    // The window's url is "index.html" with no leading slash, and the asset rules still resolve it
    // to the stored "/index.html".
    auto served = kivo::window_shell::serve_app_asset(context.assets, context.config.windows.front().url);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->content_type, "text/html");
}

TEST(SemanticVersion, ParsesThreeNumbersWithOptionalParts)
{
    using kivo::context::parse_semantic_version;
    // text() rebuilds the whole string, with its pre-release and build parts, from the parsed
    // fields.
    EXPECT_EQ(parse_semantic_version("1.2.1-beta.1+build.5")->text(), "1.2.1-beta.1+build.5");
    // "x-01" is alphanumeric, so its leading zero is allowed, and build identifiers such as "001"
    // may always have leading zeros.
    EXPECT_EQ(parse_semantic_version("1.2.3-0.10.x-01+001")->text(), "1.2.3-0.10.x-01+001");
    // Rejected: fewer or more than three numbers, numbers with leading zeros, an empty part after
    // '-' or '+', an empty identifier ("a..b"), a numeric pre-release identifier with a leading
    // zero ("01" against "0"), non-ASCII bytes and surrounding spaces.
    for (const char* bad : { "1.2", "1.3", "1.2.3.4", "1.2.1.5", "01.2.3", "1.02.0", "1.2.x", "", "1.2.3-", "1.2.3+",
             "1.2.3-01", "1.2.3-a..b", "1.2.3-a.01", "1.2.3-\xc3\xa9", " 1.2.3", "1.2.3 " })
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}
