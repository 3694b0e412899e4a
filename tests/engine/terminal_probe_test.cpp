#include "engine/terminal_probe.h"

#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace kivo::engine;
using kivo::testing::TempDir;

TEST(TerminalProbeRules, AcceptOnlyTheFiveListedShellsByteForByte)
{
    for (const std::string_view shell : { "/bin/sh", "/bin/zsh", "/bin/bash", "/usr/bin/zsh", "/usr/bin/bash" })
        EXPECT_TRUE(is_probed_login_shell(shell)) << shell;
    for (const std::string_view shell : { "", "/bin/bash ", "/BIN/BASH", "C:\\Windows\\bash.exe", "bash", "/usr/local/bin/bash",
             "/bin/fish", "//bin/bash" })
        EXPECT_FALSE(is_probed_login_shell(shell)) << shell;
}

TEST(TerminalProbeRules, TakeTheSearchPathFromTheFirstMarkerLine)
{
    struct Case {
        std::string output;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        { "\n__KIVO_TERMINAL_PATH__/a:/b\n", "/a:/b" },
        { "Welcome back\nshort\n\n__KIVO_TERMINAL_PATH__/x\n__KIVO_TERMINAL_PATH__/y\n", "/x" },
        { "\r\n__KIVO_TERMINAL_PATH__/a:/b\r\n", "/a:/b" },
        { "__KIVO_TERMINAL_PATH__/last line without end", "/last line without end" },
        { "say __KIVO_TERMINAL_PATH__/a\n", std::nullopt },
        { "\n__KIVO_TERMINAL_PATH__\n__KIVO_TERMINAL_PATH__/later\n", std::nullopt },
        { "\n__KIVO_TERMINAL_PATH__\r\n", std::nullopt },
        { "__KIVO_TERMINAL_PATH_/a\n", std::nullopt },
        { "no marker at all\n", std::nullopt },
        { "\xFF\n__KIVO_TERMINAL_PATH__/a\n", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(search_path_from_login_output(c.output), c.path) << c.output;
    EXPECT_EQ(kLoginShellScript.size(), 43u);
}

TEST(TerminalProbeRules, AcceptTheFirstVersionLineAmongTheFirstEight)
{
    struct Case {
        std::string output;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        { "kivo 1.2.0\n", "1.2.0" },
        { "kivo v1.2.0-beta.1\n", "1.2.0-beta.1" },
        { "v1.2.0", "1.2.0" },
        { "  kivo 1.2.0 \r\n", "1.2.0" },
        { "1.2\n", std::nullopt },
        { "1.2.0+build\n", std::nullopt },
        { "Kivo 1.2.0\n", std::nullopt },
        { "01.002.3\n", "01.002.3" },
        { "1..0\n", std::nullopt },
        { "1.2.0.4\n", std::nullopt },
        { "vv1.2.0\n", std::nullopt },
        { "1.2.0-\n", "1.2.0-" },
        { "1.2.0-" + std::string(74, 'a') + "\n", "1.2.0-" + std::string(74, 'a') },
        { "1.2.0-" + std::string(75, 'a') + "\n", std::nullopt },
        { "banner\nKivo 9\nkivo 2.0.1\nkivo 3.0.0\n", "2.0.1" },
        { "1\n2\n3\n4\n5\n6\n7\n1.2.3\n", "1.2.3" },
        { "1\n2\n3\n4\n5\n6\n7\n8\n1.2.3\n", std::nullopt },
        { "\xC3\x28 1.2.0\n1.2.0\n", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_from_output(c.output), c.version) << c.output;
}

TEST(TerminalProbeRules, SerializeEveryKeyInOrderWithNullsKept)
{
    EXPECT_EQ(serialize_terminal_cli_inspection({ .path_source = std::string(kDesktopEnvironmentSource) }),
        "{\"path\":null,\"version\":null,\"usesManagedCli\":false,\"pathSource\":\"desktopEnvironment\"}");
    EXPECT_EQ(serialize_terminal_cli_inspection(
                  { .path = "/h/.kivo/bin/kivo", .version = "1.2.0", .uses_managed_cli = true, .path_source = "loginShell" }),
        "{\"path\":\"/h/.kivo/bin/kivo\",\"version\":\"1.2.0\",\"usesManagedCli\":true,\"pathSource\":\"loginShell\"}");
}

TEST(TerminalProbeRules, TakeOnlyExecutableRegularFilesAsCandidates)
{
    TempDir temp;
    const auto plain = temp.write("plain/kivo", "x");
    const auto runnable = temp.write("runnable/kivo", "x");
    fs::permissions(runnable, fs::perms::owner_all);
    fs::create_directories(temp / "folder/kivo");
    fs::create_directories(temp / "linked");
    fs::create_symlink(runnable, temp / "linked/kivo");
    EXPECT_EQ(next_cli_candidate(temp / "plain"), std::nullopt);
    EXPECT_EQ(next_cli_candidate(temp / "folder"), std::nullopt);
    EXPECT_EQ(next_cli_candidate(temp / "missing"), std::nullopt);
    EXPECT_EQ(next_cli_candidate(temp / "runnable"), runnable);
    EXPECT_EQ(next_cli_candidate(temp / "linked"), temp / "linked/kivo");
}
