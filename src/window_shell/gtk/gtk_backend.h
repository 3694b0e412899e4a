#pragma once

#include "window_shell/builder.h"

#include <memory>

namespace kivo::window_shell {

// The real window shell: GTK 3 windows with WebKitGTK 4.1 webviews. Building the app fails with a
// text when no display can be opened.
[[nodiscard]] std::unique_ptr<Backend> make_gtk_backend();

// Takes SIGTERM, SIGINT and SIGHUP for the run's polite end and ignores SIGUSR2, from here on: a
// signal that comes before the run loop is kept for it. SIGUSR1 is ignored once the engine is up.
void catch_end_signals();

} // namespace kivo::window_shell
