#pragma once

#include <dlfcn.h>

namespace kivo::testing {

// Whether the shared library of this file name is loaded in the process; loads nothing.
[[nodiscard]] inline bool is_library_loaded(const char* file_name)
{
    void* handle = dlopen(file_name, RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

} // namespace kivo::testing
