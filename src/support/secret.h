#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::support {

// A fresh secret of `hex_digits` lowercase hexadecimal digits (a multiple of 8) from the system's
// random source.
[[nodiscard]] std::string random_hex_secret(std::size_t hex_digits);

// Whether an offered secret is the expected one; takes as long for every offered text of the
// right length, wherever it differs.
[[nodiscard]] bool secrets_equal(std::string_view offered, std::string_view expected);

} // namespace kivo::support
