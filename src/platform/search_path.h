#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

// The separator of search-path lists (PATH) on this system.
inline constexpr char kSearchPathSeparator = ':';

// The absolute entries of a search-path list, in order, at most `limit` of them. Empty and
// relative entries are skipped and not counted: a relative entry would depend on whichever
// folder the caller happens to be in.
[[nodiscard]] std::vector<std::filesystem::path> split_search_path(
    std::string_view value, std::size_t limit = std::numeric_limits<std::size_t>::max());

// The entries joined into one list. An entry holding the separator cannot be written as one
// entry, so it fails the whole join (no answer).
[[nodiscard]] std::optional<std::string> join_search_path(const std::vector<std::filesystem::path>& entries);

// What a shell's `command -v` finds for a bare program name: the first absolute entry of the
// list in which the name is a regular file once links are followed and that this process may
// execute (checked with its effective ids). A name holding a slash, or an empty one, finds nothing.
[[nodiscard]] std::optional<std::filesystem::path> find_in_search_path(std::string_view name, std::string_view value);

} // namespace kivo::platform
