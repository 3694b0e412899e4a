#pragma once

#include <expected>
#include <string>

namespace kivo {

// Errors are values: the error side carries the system's fixed text.
template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace kivo
