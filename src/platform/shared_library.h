#pragma once

namespace kivo::platform {

// A shared library opened by its file name for the rest of the process. Its symbols stay its own:
// it never stands in for a symbol of the program or of another library.
class SharedLibrary {
public:
    // A library that cannot be opened holds no function at all.
    explicit SharedLibrary(const char* file_name);

    // Points `slot` at the function called `name`; false, and `slot` null, when it is missing.
    template <class Function> [[nodiscard]] bool bind(const char* name, Function& slot) const
    {
        slot = reinterpret_cast<Function>(symbol(name));
        return slot != nullptr;
    }

private:
    [[nodiscard]] void* symbol(const char* name) const;

    void* m_handle = nullptr;
};

} // namespace kivo::platform
