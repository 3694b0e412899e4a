#pragma once

#include "window_shell/builder.h"

#include <memory>

namespace kivo::window_shell {

// The real window shell: GTK 3 windows with WebKitGTK 4.1 webviews. Building the app fails with a
// text when no display can be opened.
[[nodiscard]] std::unique_ptr<Backend> make_gtk_backend();

} // namespace kivo::window_shell
