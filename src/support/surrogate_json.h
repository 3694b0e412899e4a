#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace kivo::support {

// The JSON text as nlohmann's parser reads it, except that an escaped lone surrogate in a string
// or a key stays one, in its three-byte form (see utf8.h), where that parser refuses the whole
// text: a script's strings may hold one, and it must reach whoever binds the value. Nothing for
// a text that is no JSON otherwise.
[[nodiscard]] std::optional<nlohmann::json> parse_json_keeping_surrogates(std::string_view text);

} // namespace kivo::support
