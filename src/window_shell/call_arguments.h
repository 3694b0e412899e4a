#pragma once

#include "support/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace kivo::window_shell {

// The arguments of a page's call nest at most this deep (the arguments object is the first
// level), so that nothing that copies, prints or fans out the page's data can run out of stack.
inline constexpr std::size_t kCallArgumentsMaxDepth = 128;
// A larger message is refused before anything in it is read. Room for the largest arguments a
// command takes: an image's 32 MiB of RGBA as a JSON array of numbers.
inline constexpr std::size_t kCallMessageMaxBytes = 268435456;

inline constexpr std::string_view kArgumentsNotJson = "the call arguments are not valid JSON";

// Reads the JSON text of a call's arguments once, strictly: no leading byte order mark, nothing
// after the value (a NUL byte included), no key twice in one object, no nesting deeper than the
// limit, no number beyond the range of a double; an escaped lone surrogate stays one, for the
// binder to name. A fault inside a member of the arguments object answers the binding failure
// text, "invalid args `<key>` for command `<command>`: <cause>"; any other answers
// "the call arguments are not valid JSON: <cause>".
[[nodiscard]] Result<nlohmann::json> decode_call_arguments(std::string_view command, std::string_view text);

} // namespace kivo::window_shell
