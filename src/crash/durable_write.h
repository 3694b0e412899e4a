#pragma once

// Internal to the crash module.

#include "platform/files.h"
#include "support/result.h"

#include <string_view>

namespace kivo::crash::detail {

// Writes every byte and flushes the file to disk; the error is the OS error text.
[[nodiscard]] inline Status write_and_sync(const platform::File& file, std::string_view bytes)
{
    if (auto written = file.write_all(bytes); !written)
        return fail(written.error().text());
    if (auto synced = file.sync(); !synced)
        return fail(synced.error().text());
    return {};
}

} // namespace kivo::crash::detail
