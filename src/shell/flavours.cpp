/*
 * Chooses the front-end entry mode from the build flavour and an environment switch; the
 * dev-connection command always fails.
 */
#include "shell/flavours.h"

#include "support/utf8.h"

namespace kivo::shell {

Result<std::string> workspace_entry_mode(std::string_view identifier, const platform::Environment& env)
{
    if (context::build_flavour(identifier) == context::BuildFlavour::WorkspaceLab)
        return "lab";
    const auto value = env.get(std::string(kLegacyEntryVariable));
    if (!value || !support::is_valid_utf8(*value))
        return "workspace";
    // Only exactly "0" or "1" count; a value such as " 1" or "true" falls through to the failure.
    if (*value == "0")
        return "workspace";
    if (*value == "1")
        return "legacy";
    return fail(std::string(kInvalidLegacyEntrySwitch));
}

Status workspace_dev_connection()
{
    return fail(std::string(kWorkspaceDevUnavailable));
}

} // namespace kivo::shell
