// The libarchive functions the program calls, loading libarchive on the first call instead of at
// exec: only an update's install reads an archive, and linked at exec it costs every start time in
// the dynamic loader before main. The definitions are hidden, so libarchive's own calls never
// reach them.

#include "platform/shared_library.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// Only what the archive headers themselves declare becomes hidden: the system headers they
// include came first.
#pragma GCC visibility push(hidden)
#include <archive.h>
#include <archive_entry.h>
#pragma GCC visibility pop

namespace {

struct Library {
    bool loaded = false;
    decltype(&archive_read_new) read_new = nullptr;
    decltype(&archive_read_support_format_zip) read_support_format_zip = nullptr;
    decltype(&archive_read_open_filename) read_open_filename = nullptr;
    decltype(&archive_read_open_memory) read_open_memory = nullptr;
    decltype(&archive_read_next_header) read_next_header = nullptr;
    decltype(&archive_read_data) read_data = nullptr;
    decltype(&archive_read_free) read_free = nullptr;
    decltype(&archive_entry_pathname) entry_pathname = nullptr;
    decltype(&archive_entry_filetype) entry_filetype = nullptr;
    decltype(&archive_entry_perm) entry_perm = nullptr;
    decltype(&archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&archive_entry_symlink) entry_symlink = nullptr;
};

// Loads once, from whichever thread calls first; the library stays for the life of the process.
// Without it no reader can be made, and so no other call is reached.
const Library& library()
{
    static const Library loaded = [] {
        const kivo::platform::SharedLibrary file("libarchive.so.13");
        Library library;
        library.loaded = file.bind("archive_read_new", library.read_new)
            && file.bind("archive_read_support_format_zip", library.read_support_format_zip)
            && file.bind("archive_read_open_filename", library.read_open_filename)
            && file.bind("archive_read_open_memory", library.read_open_memory)
            && file.bind("archive_read_next_header", library.read_next_header)
            && file.bind("archive_read_data", library.read_data) && file.bind("archive_read_free", library.read_free)
            && file.bind("archive_entry_pathname", library.entry_pathname)
            && file.bind("archive_entry_filetype", library.entry_filetype)
            && file.bind("archive_entry_perm", library.entry_perm)
            && file.bind("archive_entry_hardlink", library.entry_hardlink)
            && file.bind("archive_entry_symlink", library.entry_symlink);
        return library.loaded ? library : Library {};
    }();
    return loaded;
}

} // namespace

archive* archive_read_new()
{
    const auto& libarchive = library();
    return libarchive.loaded ? libarchive.read_new() : nullptr;
}

int archive_read_support_format_zip(archive* reader)
{
    return library().read_support_format_zip(reader);
}

int archive_read_open_filename(archive* reader, const char* file_name, size_t block_size)
{
    return library().read_open_filename(reader, file_name, block_size);
}

int archive_read_open_memory(archive* reader, const void* bytes, size_t size)
{
    return library().read_open_memory(reader, bytes, size);
}

int archive_read_next_header(archive* reader, archive_entry** entry)
{
    return library().read_next_header(reader, entry);
}

la_ssize_t archive_read_data(archive* reader, void* buffer, size_t size)
{
    return library().read_data(reader, buffer, size);
}

int archive_read_free(archive* reader)
{
    return library().read_free(reader);
}

const char* archive_entry_pathname(archive_entry* entry)
{
    return library().entry_pathname(entry);
}

mode_t archive_entry_filetype(archive_entry* entry)
{
    return library().entry_filetype(entry);
}

mode_t archive_entry_perm(archive_entry* entry)
{
    return library().entry_perm(entry);
}

const char* archive_entry_hardlink(archive_entry* entry)
{
    return library().entry_hardlink(entry);
}

const char* archive_entry_symlink(archive_entry* entry)
{
    return library().entry_symlink(entry);
}
