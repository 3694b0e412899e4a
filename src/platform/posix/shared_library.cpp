/*
 * Wraps dlopen and dlsym so that a library that fails to open yields no symbols.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace kivo::platform {

SharedLibrary::SharedLibrary(const char* file_name)
    : m_handle(dlopen(file_name, RTLD_NOW | RTLD_LOCAL))
{
}

void* SharedLibrary::symbol(const char* name) const
{
    return m_handle ? dlsym(m_handle, name) : nullptr;
}

} // namespace kivo::platform
