/*
 * Checks how the flavour identifier and the KIVO_DESKTOP_LEGACY_ENTRY variable pick the workspace
 * entry mode, and that the dev connection answers a fixed error. Each case builds a fresh
 * Environment, sets the variable only when a value is given, and compares either the mode or the
 * error text.
 */
#include "shell/flavours.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using kivo::platform::Environment;

const std::string kRelease = "com.orvetta.kivo";
const std::string kRedesign = "com.orvetta.kivo.redesign-candidate";
const std::string kLab = "com.orvetta.kivo.workspace-lab";

struct EntryCase {
    std::string identifier;
    std::optional<std::string> value;
    std::string expected; // the mode, or the error text
};

TEST(BuildFlavours, WorkspaceEntryModeReadsTheExplicitSwitchUntrimmed)
{
    const std::string invalid = "Invalid explicit legacy-entry switch";
    // With the release or redesign identifier, an unset variable or "0" gives workspace and
    // exactly "1" gives legacy. The escaped single-byte value also gives workspace, while empty,
    // padded, zero-led or word values are refused without trimming. The lab identifier ignores the
    // variable.
    const std::vector<EntryCase> cases = {
        { kRelease, std::nullopt, "workspace" },
        { kRelease, "0", "workspace" },
        { kRelease, "1", "legacy" },
        { kRedesign, "1", "legacy" },
        { kRelease, "\xFF", "workspace" },
        { kRelease, "", invalid },
        { kRelease, " 1", invalid },
        { kRelease, "1 ", invalid },
        { kRelease, "01", invalid },
        { kRelease, "true", invalid },
        { kLab, std::nullopt, "lab" },
        { kLab, "garbage", "lab" },
    };
    for (const auto& c : cases) {
        Environment env;
        if (c.value)
            env.set("KIVO_DESKTOP_LEGACY_ENTRY", *c.value);
        const auto mode = kivo::shell::workspace_entry_mode(c.identifier, env);
        EXPECT_EQ(mode ? *mode : mode.error(), c.expected) << c.identifier << " " << testing::PrintToString(c.value);
    }
    EXPECT_EQ(kivo::shell::workspace_dev_connection().error(), "Workspace Dev is unavailable in release builds");
}

} // namespace
