#include "context/generated_assets.h"
#include "core/run.h"
#include "platform/environment.h"
#include "unpack_mode.h"
#include "window_shell/gtk/gtk_backend.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    // install.sh runs the package's own program to unpack the package and to judge versions: no
    // window, no engine.
    if (const auto unpacked = kivo::app::run_unpack_mode(argc, argv))
        return *unpacked;
    if (const auto compared = kivo::app::run_version_mode(argc, argv))
        return *compared;
    // Before any thread starts, so that every thread has the handlers and none ends the process.
    kivo::window_shell::catch_end_signals();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto backend = kivo::window_shell::make_gtk_backend();
    kivo::core::RunOptions options;
    options.arguments.assign(argv, argv + argc);
    options.environment = kivo::platform::Environment::from_process();
    options.backend = backend.get();
    options.assets = kivo::generated::embedded_asset_table();
    const int code = kivo::core::run(std::move(options));
    // Tasks the run left at work must not run on into the destruction of globals: end here.
    std::fflush(nullptr);
    std::_Exit(code);
}
