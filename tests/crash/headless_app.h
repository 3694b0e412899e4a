/*
 * Builds a headless `window_shell` `App` for tests whose HOME, XDG config and XDG data folders all
 * point under a given directory, so per-user paths land in a temporary tree. The constructor first
 * builds the backend from the scripted failures. It then fills an environment and a context that
 * carries the app identifier, and passes both with the backend to `Builder`. A failed build
 * throws. `app` is declared after `backend`, so it is destroyed first.
 */
#pragma once

#include "context/app_context.h"
#include "platform/environment.h"
#include "window_shell/builder.h"
#include "window_shell/headless/headless_backend.h"

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace kivo::testing {

// An application of the headless backend whose per-user folders lie under `home`; the app data
// dir is home/config/com.orvetta.kivo. `failures` scripts shell operations that fail.
struct HeadlessApp {
    // `backend` is initialised from `options_with` before the body runs, because `build` needs a
    // finished backend.
    explicit HeadlessApp(const std::filesystem::path& home, std::map<std::string, std::string> failures = {})
        : backend(options_with(std::move(failures)))
    {
        platform::Environment env;
        env.set("HOME", home.string());
        env.set("XDG_CONFIG_HOME", (home / "config").string());
        env.set("XDG_DATA_HOME", (home / "data").string());
        context::AppContext context;
        context.config.identifier = "com.orvetta.kivo";
        auto built = window_shell::Builder().build(backend, std::move(context), env, {});
        // Throwing here fails the test at construction, with the builder's error text in the
        // message.
        if (!built)
            throw std::runtime_error("headless app: " + built.error());
        app = std::move(*built);
    }

    // It is static so the member initialiser can call it before the object exists.
    static window_shell::headless::HeadlessOptions options_with(std::map<std::string, std::string> failures)
    {
        window_shell::headless::HeadlessOptions options;
        options.failures = std::move(failures);
        return options;
    }

    [[nodiscard]] std::filesystem::path app_data_dir() const { return app->app_data_dir().value(); }

    window_shell::headless::HeadlessBackend backend;
    std::unique_ptr<window_shell::App> app;
};

} // namespace kivo::testing
