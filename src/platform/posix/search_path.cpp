/*
 * Splits and joins colon-separated search-path lists and looks a bare program name up in one,
 * keeping only absolute entries.
 */
#include "platform/search_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::platform {

std::vector<std::filesystem::path> split_search_path(std::string_view value, std::size_t limit)
{
    std::vector<std::filesystem::path> entries;
    std::size_t start = 0;
    // The <= reads an empty final entry after a trailing separator, and the loop ends once start
    // passes the size. For example, "/bin::usr:/opt" gives /bin and /opt: the empty field and the
    // relative "usr" are skipped.
    while (start <= value.size() && entries.size() < limit) {
        auto end = value.find(kSearchPathSeparator, start);
        if (end == std::string_view::npos)
            end = value.size();
        const auto entry = value.substr(start, end - start);
        if (!entry.empty() && entry.front() == '/')
            entries.emplace_back(std::string(entry));
        start = end + 1;
    }
    return entries;
}

std::optional<std::string> join_search_path(const std::vector<std::filesystem::path>& entries)
{
    std::string joined;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const std::string& entry = entries[index].native();
        if (entry.find(kSearchPathSeparator) != std::string::npos)
            return std::nullopt;
        if (index > 0)
            joined.push_back(kSearchPathSeparator);
        joined += entry;
    }
    return joined;
}

std::optional<std::filesystem::path> find_in_search_path(std::string_view name, std::string_view value)
{
    if (name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    for (const auto& entry : split_search_path(value)) {
        const auto candidate = entry / name;
        struct stat st { };
        // stat follows links, so a link to a regular file counts, while folders and missing names
        // are passed over.
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // AT_EACCESS tests execute permission with the effective ids rather than the real ones.
        if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
            return candidate;
    }
    return std::nullopt;
}

} // namespace kivo::platform
