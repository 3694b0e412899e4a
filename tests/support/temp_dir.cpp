/*
 * Implements the filesystem helpers of the tests. TempDir makes a unique folder with mkdtemp when
 * constructed and removes the whole tree when destroyed. write, read_file, names_in and mode_of
 * create, read, list and inspect entries inside it.
 */
#include "temp_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kivo::testing {

TempDir::TempDir()
{
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer that
    // ends in those six characters.
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload of remove_all does not throw, so a failed cleanup cannot leave the
    // destructor as an exception.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view contents) const
{
    const auto target = m_path / relative;
    // The relative name may include folders, which are created first; trunc makes writing to an
    // existing file replace its contents.
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return target;
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::vector<std::string> names_in(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted to make them comparable.
    std::sort(names.begin(), names.end());
    return names;
}

unsigned mode_of(const std::filesystem::path& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0)
        throw std::runtime_error("cannot read the mode of " + path.string());
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits; lstat reads a link's own mode.
    return info.st_mode & 07777;
}

} // namespace kivo::testing
