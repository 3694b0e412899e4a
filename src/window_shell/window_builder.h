#pragma once

#include "context/app_config.h"
#include "window_shell/geometry.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kivo::window_shell {

// A window and its webview prepared from a declaration; App::build_window creates it.
struct WindowBuilder {
    context::WindowDeclaration declaration;
    std::optional<LogicalSize> min_inner_size;
    std::optional<std::filesystem::path> data_directory;
    std::optional<std::string> additional_browser_args;

    WindowBuilder& set_min_inner_size(LogicalSize size)
    {
        min_inner_size = size;
        return *this;
    }
    WindowBuilder& set_data_directory(std::filesystem::path folder)
    {
        data_directory = std::move(folder);
        return *this;
    }
    WindowBuilder& set_additional_browser_args(std::string args)
    {
        additional_browser_args = std::move(args);
        return *this;
    }

    // True when the browser arguments switch the GPU off; the Linux backends turn that into
    // the hardware-acceleration policy "never".
    [[nodiscard]] bool software_rendering() const;
};

} // namespace kivo::window_shell
