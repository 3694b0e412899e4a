/*
 * Looks up compressed front-end files and page script hashes in perfect-hash tables over constant
 * data, and decompresses a file's brotli stream on request. get goes through lookup, which uses
 * the map's find; find calls perfect_hash_index and then checks the stored path. decompress
 * accepts only one complete stream with no trailing bytes.
 */
#include "context/embedded_assets.h"

#include "support/siphash.h"

#include <brotli/decode.h>

#include <memory>

namespace kivo::context {
namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// One whole brotli stream; none when it is damaged, cut short or followed by further bytes.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stream)
{
    // No complete stream is empty, and the decoder is never handed a null input.
    if (stream.empty())
        return std::nullopt;
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        return std::nullopt;

    std::vector<std::uint8_t> bytes;
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    for (;;) {
        // Zero output space with null output pointers makes the decoder buffer its output
        // internally; BrotliDecoderTakeOutput then drains it each round.
        std::size_t available_out = 0;
        const BrotliDecoderResult result
            = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, nullptr, nullptr);
        std::size_t produced = 0;
        const std::uint8_t* output = BrotliDecoderTakeOutput(decoder.get(), &produced);
        if (produced != 0)
            bytes.insert(bytes.end(), output, output + produced);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after a complete stream reject the whole asset.
            if (available_in != 0)
                return std::nullopt;
            return bytes;
        // Output was waiting to be taken; it has been, so decoding goes on.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            continue;
        // All input was given at once, so needing more means the stream was cut short.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        case BROTLI_DECODER_RESULT_ERROR:
            return std::nullopt;
        }
        return std::nullopt;
    }
}

} // namespace

std::optional<std::size_t> perfect_hash_index(
    std::uint64_t key, std::span<const DisplacementPair> displacements, std::size_t entry_count, std::string_view path)
{
    if (displacements.empty() || entry_count == 0)
        return std::nullopt;
    const support::SipHash128 hash = support::siphash13_128(0, key, path);
    // The top 32 bits of h1 pick the bucket; its low 32 bits and h2's low 32 bits mix with that
    // bucket's pair.
    const auto g = static_cast<std::uint32_t>(hash.h1 >> 32);
    const auto f1 = static_cast<std::uint32_t>(hash.h1);
    const auto f2 = static_cast<std::uint32_t>(hash.h2);
    const DisplacementPair& pair = displacements[g % displacements.size()];
    // The products and sums wrap at 32 bits, as the generator computed them.
    const std::uint32_t mixed = pair.first * f1 + pair.second + f2;
    return mixed % entry_count;
}

std::optional<std::span<const std::uint8_t>> EmbeddedAssetTable::lookup(std::string_view path) const
{
    const EmbeddedAsset* entry = files.find(path);
    if (!entry)
        return std::nullopt;
    return entry->contents;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view key) const
{
    const auto contents = lookup(key);
    if (!contents)
        return std::nullopt;
    return decompress(*contents);
}

std::vector<ScriptHash> EmbeddedAssetTable::hashes_for_page(std::string_view path) const
{
    // Common hashes come first; a path with no page entry gets only those.
    std::vector<ScriptHash> hashes(script_hashes.begin(), script_hashes.end());
    if (const PageHashes* page = page_hashes.find(path))
        hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
    return hashes;
}

} // namespace kivo::context
