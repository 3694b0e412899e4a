#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::testing {

// A fresh folder under the system temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

    // Writes a file (creating parent folders) and answers its path.
    std::filesystem::path write(std::string_view relative, std::string_view contents) const;

private:
    std::filesystem::path m_path;
};

[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// The permission bits of an entry itself (a link is not followed); throws when it cannot be read.
[[nodiscard]] unsigned mode_of(const std::filesystem::path& path);

// The names of a folder's entries, sorted.
[[nodiscard]] std::vector<std::string> names_in(const std::filesystem::path& folder);

} // namespace kivo::testing
