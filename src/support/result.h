#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kivo {

// Errors are values: the error side carries the system's fixed text.
template <class T> using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text)
{
    return std::unexpected<std::string>(std::move(text));
}
inline std::unexpected<std::string> fail(std::string_view text)
{
    return std::unexpected<std::string>(std::string(text));
}
inline std::unexpected<std::string> fail(const char* text)
{
    return std::unexpected<std::string>(std::string(text));
}

namespace detail {

// The error of any expected-like value, as the failure of the enclosing function.
template <class E> auto propagate(E&& failed)
{
    return std::unexpected(std::forward<E>(failed).error());
}

} // namespace detail

} // namespace kivo

#define KIVO_CONCAT_INNER(a, b) a##b
#define KIVO_CONCAT(a, b) KIVO_CONCAT_INNER(a, b)

// Returns the failure of `expr` from the enclosing function; goes on when it succeeded.
#define KIVO_TRY(expr)                                                                                                 \
    do {                                                                                                               \
        if (auto&& kivo_try_result = (expr); !kivo_try_result)                                                         \
            return ::kivo::detail::propagate(std::forward<decltype(kivo_try_result)>(kivo_try_result));                \
    } while (false)

// `lhs` is declared (or assigned) from the value of `expr`, or the failure is returned.
#define KIVO_ASSIGN_OR_RETURN(lhs, expr) KIVO_ASSIGN_OR_RETURN_IMPL(KIVO_CONCAT(kivo_result_, __LINE__), lhs, expr)
#define KIVO_ASSIGN_OR_RETURN_IMPL(temporary, lhs, expr)                                                               \
    auto temporary = (expr);                                                                                           \
    if (!temporary)                                                                                                    \
        return ::kivo::detail::propagate(std::move(temporary));                                                        \
    lhs = std::move(*temporary)
