// Feeds a whole update zip, as libarchive reads it from memory, through the unpacker's entry
// checks into a fresh folder.
#include "plugins/updater/package_archive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// tmpfs where there is one: the unpacker flushes every file it writes.
fs::path scratch_parent()
{
    std::error_code error;
    if (fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    return fs::temp_directory_path();
}

// Whatever the zip says, only plain files and folders come out, and once it unpacked whole, with
// 0755 or 0644 and no set-id bit.
void check_unpacked(const fs::path& destination, bool whole)
{
    for (auto it = fs::recursive_directory_iterator(destination); it != fs::recursive_directory_iterator(); ++it) {
        struct stat info { };
        if (::lstat(it->path().c_str(), &info) != 0 || (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)))
            std::abort();
        const auto mode = info.st_mode & 07777;
        if (whole && (S_ISDIR(info.st_mode) ? mode != 0755 : mode != 0755 && mode != 0644))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string folder = (scratch_parent() / "kivo-update-zip-fuzz-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
        std::abort();
    // The destination sits alone in a folder of its own, so an entry that escaped it shows there.
    const fs::path scratch = folder;
    const fs::path destination = scratch / "out";
    if (::mkdir(destination.c_str(), 0755) != 0)
        std::abort();
    // Small caps keep a zip bomb from filling the scratch folder.
    const kivo::window_shell::updater::ArchiveLimits limits { .max_entries = 64, .max_total_bytes = 1 << 20 };
    const auto unpacked
        = kivo::window_shell::updater::unpack_update_archive(std::as_bytes(std::span(data, size)), destination, limits);
    check_unpacked(destination, unpacked.has_value());
    for (const auto& entry : fs::directory_iterator(scratch))
        if (entry.path() != destination)
            std::abort();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
