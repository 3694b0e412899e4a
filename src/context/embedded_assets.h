#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kivo::context {

// One front-end file: its path ("/index.html") and its contents as one brotli stream.
struct EmbeddedAsset {
    std::string_view path {};
    std::span<const std::uint8_t> contents {};
};

struct DisplacementPair {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
};

enum class ScriptHashKind { Script, Style };

// "'sha256-<base64 of the digest>'", the form a content security policy lists.
struct ScriptHash {
    ScriptHashKind kind = ScriptHashKind::Script;
    std::string_view value {};
};

struct PageHashes {
    std::string_view path {};
    std::span<const ScriptHash> hashes {};
};

// A perfect-hash map over constant data: SipHash-1-3 (k0 = 0, k1 = key), one displacement
// pair per bucket, one comparison.
template <class Entry> struct PerfectHashMap {
    std::uint64_t key = 0;
    std::span<const DisplacementPair> displacements {};
    std::span<const Entry> entries {};

    [[nodiscard]] const Entry* find(std::string_view path) const;
};

// Everything here refers to constant data of the program; the record itself is a few pointers.
struct EmbeddedAssetTable {
    PerfectHashMap<EmbeddedAsset> files {};
    std::span<const ScriptHash> script_hashes {};
    PerfectHashMap<PageHashes> page_hashes {};

    // The compressed contents stored under exactly this path, or none.
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> lookup(std::string_view path) const;
    // The decompressed bytes stored under the key; none also when the stream is damaged.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
    // The common script hashes followed by the page's own.
    [[nodiscard]] std::vector<ScriptHash> hashes_for_page(std::string_view path) const;
};

// The index a path hashes to, or none when the table has no displacements.
[[nodiscard]] std::optional<std::size_t> perfect_hash_index(
    std::uint64_t key, std::span<const DisplacementPair> displacements, std::size_t entry_count, std::string_view path);

template <class Entry> const Entry* PerfectHashMap<Entry>::find(std::string_view path) const
{
    const auto index = perfect_hash_index(key, displacements, entries.size(), path);
    if (!index)
        return nullptr;
    const Entry& candidate = entries[*index];
    if (candidate.path != path)
        return nullptr;
    return &candidate;
}

} // namespace kivo::context
