#pragma once

#include "support/result.h"

#include <string>
#include <string_view>

namespace kivo::engine {

inline constexpr std::string_view kInvalidLanguageRegistry = "Invalid bundled language registry";
inline constexpr std::string_view kInvalidInterfaceLanguage = "Invalid interface language";

// The language registry compiled into the program: schemaVersion 1 and the array "languages".
[[nodiscard]] std::string_view bundled_language_registry();

// Accepts a locale that equals, byte for byte, the tag of one entry of the registry, whatever
// that entry's status.
[[nodiscard]] Status check_interface_language(
    std::string_view locale, std::string_view registry = bundled_language_registry());

} // namespace kivo::engine
