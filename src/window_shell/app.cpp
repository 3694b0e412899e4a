/*
 * Checks a window declaration before a window is built: the label must be non-empty and use only
 * ASCII letters, digits, '-', '/', ':' or '_'. The builder then carries a copy of the declaration.
 */
#include "window_shell/app.h"

namespace kivo::window_shell {

Result<WindowBuilder> App::prepare_window(const context::WindowDeclaration& declaration)
{
    if (declaration.label.empty())
        return fail("window label must not be empty");
    for (const char c : declaration.label) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '/' || c == ':' || c == '_';
        if (!allowed)
            return fail("window labels may hold only letters, digits, '-', '/', ':' and '_'");
    }
    WindowBuilder builder;
    builder.declaration = declaration;
    return builder;
}

} // namespace kivo::window_shell
