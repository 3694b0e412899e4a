#pragma once

#include <cerrno>
#include <expected>
#include <string>

namespace kivo::platform {

// One operating-system error code; its text is the system's message and " (os error N)".
struct OsError {
    int code = 0;

    [[nodiscard]] std::string text() const;
    [[nodiscard]] bool is_not_found() const { return code == ENOENT; }
    [[nodiscard]] static OsError last() { return OsError { errno }; }
};

template <class T> using OsResult = std::expected<T, OsError>;

inline std::unexpected<OsError> os_fail(int code)
{
    return std::unexpected<OsError>(OsError { code });
}
inline std::unexpected<OsError> os_fail_last()
{
    return std::unexpected<OsError>(OsError::last());
}

std::string os_error_text(int code);

} // namespace kivo::platform
