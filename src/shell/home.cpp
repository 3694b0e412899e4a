/*
 * Returns the resolved home directory as lossy UTF-8 text, or an empty string when none resolves.
 */
#include "shell/home.h"

#include "support/utf8.h"

namespace kivo::shell {

std::string get_home(const platform::Environment& env)
{
    const auto home = platform::resolve_home_directory(env);
    if (!home)
        return "";
    return support::to_lossy_utf8(home->native());
}

} // namespace kivo::shell
