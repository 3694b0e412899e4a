#pragma once

#include "support/result.h"

#include <string>

namespace kivo::testing {

// The failure text, or `accepted` when the call succeeded.
template <class T> [[nodiscard]] std::string error_of(const Result<T>& result, std::string accepted)
{
    return result ? accepted : result.error();
}

} // namespace kivo::testing
