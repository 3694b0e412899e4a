#include "platform/os_error.h"

#include <cstring>

namespace kivo::platform {

std::string os_error_text(int code)
{
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::string OsError::text() const
{
    return os_error_text(code);
}

} // namespace kivo::platform
