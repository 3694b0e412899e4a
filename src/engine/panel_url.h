#pragma once

#include "support/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::engine {

inline constexpr std::string_view kPanelUrlMissing
    = "panel command did not return a valid local URL on its declared port";

// The first word of the program's output (standard output followed directly by standard error,
// read as lossy UTF-8 and split at Unicode white space) that is an absolute "http" URL without
// user information, on localhost or a loopback address, with an explicit non-zero port equal to
// `port_hint` when one is given. Answers that URL's serialised form.
[[nodiscard]] Result<std::string> find_panel_url(
    std::string_view stdout_bytes, std::string_view stderr_bytes, std::optional<std::uint16_t> port_hint);

// Whether a parsed host names this machine: "localhost", 127.0.0.0/8 or exactly ::1.
[[nodiscard]] bool is_loopback_panel_host(std::string_view serialised_host);

} // namespace kivo::engine
