/*
 * Builds embedded asset tables by hand for tests. Paths and brotli streams are collected in order
 * of addition. table() then searches for a hash key and a single displacement pair under which
 * every path gets its own index, and lays the entries out at those indices.
 */
#include "hand_made_table.h"

#include <brotli/encode.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace kivo::testing {
namespace {

constexpr std::uint64_t kFirstKey = 0x7465737420746162ULL;

} // namespace

std::vector<std::uint8_t> brotli_compress(std::string_view bytes)
{
    // The buffer starts at brotli's worst-case bound plus slack; the encoder overwrites size with
    // the bytes actually written, and the resize keeps just those.
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 64;
    std::vector<std::uint8_t> out(size);
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
            reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()))
        throw std::runtime_error("brotli could not compress the test data");
    out.resize(size);
    return out;
}

void HandMadeTable::add_stream(std::string path, std::vector<std::uint8_t> stream)
{
    // Paths and streams are parallel: index i of one belongs with index i of the other, and deques
    // keep existing elements in place as more are appended.
    m_paths.push_back(std::move(path));
    m_streams.push_back(std::move(stream));
}

void HandMadeTable::add_text(std::string path, std::string_view text)
{
    add_stream(std::move(path), brotli_compress(text));
}

context::EmbeddedAssetTable HandMadeTable::table()
{
    // Each call rebuilds from scratch, so entries added between calls show up in the next table.
    m_entries.clear();
    m_displacements.clear();
    if (m_paths.empty())
        return {};

    // One displacement pair for every path: search for a key and a pair that spread them over
    // distinct indices (the pair's second number only shifts them all, so the key must vary too).
    const std::size_t n = m_paths.size();
    if (std::set<std::string>(m_paths.begin(), m_paths.end()).size() != n) {
        ADD_FAILURE() << "a path was added twice";
        return {};
    }
    // Up to 10000 keys are tried, each with first values from 0 to 4n-1; for 3 paths that is 12
    // pairs per key. A candidate is dropped at the first path that has no index or repeats one.
    for (std::uint64_t key = kFirstKey; key < kFirstKey + 10000; ++key) {
        for (std::uint32_t first = 0; first < 4 * n; ++first) {
            const context::DisplacementPair pair { .first = first, .second = 0 };
            std::vector<std::size_t> indices;
            std::set<std::size_t> seen;
            for (const std::string& path : m_paths) {
                const auto index = context::perfect_hash_index(key, std::span(&pair, 1), n, path);
                if (!index || !seen.insert(*index).second)
                    break;
                indices.push_back(*index);
            }
            if (indices.size() != n)
                continue;
            // Entries are placed by hash index, not by insertion order: indices {2, 0, 1} would
            // put the first path at entries[2].
            m_entries.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                m_entries[indices[i]] = { .path = m_paths[i], .contents = m_streams[i] };
            m_displacements.push_back(pair);
            return { .files = { .key = key, .displacements = m_displacements, .entries = m_entries } };
        }
    }
    ADD_FAILURE() << "no displacement pair spreads " << n << " paths";
    return {};
}

} // namespace kivo::testing
