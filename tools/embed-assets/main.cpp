// kivo-embed-assets <folder> <output.cpp>: compiles a front-end folder into the constant table that
// kivo::generated::embedded_asset_table() answers.

#include "support/result.h"
#include "support/siphash.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgram = "kivo-embed-assets";
constexpr std::string_view kRequiredPage = "/index.html";
// The first key tried; the next ones follow from it, so the output depends only on the files.
constexpr std::uint64_t kFirstKey = 0x6b69766f2d617373ULL;
constexpr int kKeyAttempts = 64;
// Paths per displacement pair: a few per bucket keeps the pair list short and the search quick.
constexpr std::size_t kPathsPerBucket = 5;

struct SourceFile {
    std::string path; // "/" + the path relative to the folder, "/" between folders
    std::vector<std::uint8_t> bytes;
};

struct CompressedFile {
    std::string path;
    std::vector<std::uint8_t> contents;
};

struct Layout {
    std::uint64_t key = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
    std::vector<std::size_t> order; // order[index] = the file placed at that index
};

std::optional<std::vector<std::uint8_t>> read_whole_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

kivo::Result<std::vector<SourceFile>> collect_files(const std::string& folder)
{
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return kivo::fail("the front-end folder " + folder + " is not a directory");

    std::vector<SourceFile> files;
    for (fs::recursive_directory_iterator walk(folder, error), end; !error && walk != end; walk.increment(error)) {
        // Only regular files: a FIFO or socket in the folder would block or make no sense.
        std::error_code type_error;
        if (!walk->is_regular_file(type_error))
            continue;
        const fs::path relative = walk->path().lexically_relative(folder);
        auto bytes = read_whole_file(walk->path());
        if (!bytes)
            return kivo::fail("cannot read " + walk->path().string());
        files.push_back({ "/" + relative.generic_string(), std::move(*bytes) });
    }
    if (error)
        return kivo::fail("cannot read " + folder + ": " + error.message());
    // Directory order differs between file systems; the output must not.
    std::ranges::sort(files, {}, &SourceFile::path);
    return files;
}

kivo::Result<std::vector<std::uint8_t>> compress(const std::vector<std::uint8_t>& bytes, const std::string& path)
{
    std::size_t size = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(bytes.size()), 64);
    std::vector<std::uint8_t> out(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
            bytes.data(), &size, out.data()))
        return kivo::fail("brotli could not compress " + path);
    out.resize(size);
    return out;
}

kivo::Result<std::string> script_hash(const std::vector<std::uint8_t>& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr) || digest_size != 32)
        return kivo::fail("SHA-256 failed");
    unsigned char text[45] = {};
    const int length = EVP_EncodeBlock(text, digest, static_cast<int>(digest_size));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)) + "'";
}

std::uint64_t next_key(std::uint64_t key)
{
    // splitmix64: a fixed walk through well-mixed keys.
    std::uint64_t z = key + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

struct PathHash {
    std::uint32_t g;
    std::uint32_t f1;
    std::uint32_t f2;
};

// Hash and displace: the largest buckets choose their pair first, while most indices are free.
std::optional<Layout> try_layout(std::uint64_t key, const std::vector<std::string>& paths)
{
    const std::size_t n = paths.size();
    const std::size_t bucket_count = std::max<std::size_t>(1, (n + kPathsPerBucket - 1) / kPathsPerBucket);

    std::vector<PathHash> hashes;
    hashes.reserve(n);
    for (const std::string& path : paths) {
        const auto hash = kivo::support::siphash13_128(0, key, path);
        hashes.push_back({ static_cast<std::uint32_t>(hash.h1 >> 32), static_cast<std::uint32_t>(hash.h1),
            static_cast<std::uint32_t>(hash.h2) });
    }

    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i)
        buckets[hashes[i].g % bucket_count].push_back(i);
    std::vector<std::size_t> bucket_order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b)
        bucket_order[b] = b;
    std::ranges::stable_sort(
        bucket_order, [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    constexpr std::size_t kFree = std::numeric_limits<std::size_t>::max();
    Layout layout { .key = key,
        .displacements = std::vector<std::pair<std::uint32_t, std::uint32_t>>(bucket_count),
        .order = std::vector<std::size_t>(n, kFree) };
    // tried[index] == attempt marks the indices taken by the pair being tried.
    std::vector<std::uint64_t> tried(n, 0);
    std::uint64_t attempt = 0;
    std::vector<std::size_t> indices;

    for (const std::size_t b : bucket_order) {
        const std::vector<std::size_t>& members = buckets[b];
        if (members.empty())
            break;
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                ++attempt;
                indices.clear();
                bool fits = true;
                for (const std::size_t member : members) {
                    const PathHash& h = hashes[member];
                    const std::uint32_t mixed = d1 * h.f1 + d2 + h.f2;
                    const std::size_t index = mixed % n;
                    if (layout.order[index] != kFree || tried[index] == attempt) {
                        fits = false;
                        break;
                    }
                    tried[index] = attempt;
                    indices.push_back(index);
                }
                if (!fits)
                    continue;
                for (std::size_t k = 0; k < members.size(); ++k)
                    layout.order[indices[k]] = members[k];
                layout.displacements[b] = { d1, d2 };
                placed = true;
            }
        }
        if (!placed)
            return std::nullopt;
    }
    return layout;
}

kivo::Result<Layout> choose_layout(const std::vector<std::string>& paths)
{
    std::uint64_t key = kFirstKey;
    for (int attempt = 0; attempt < kKeyAttempts; ++attempt, key = next_key(key)) {
        if (auto layout = try_layout(key, paths))
            return *layout;
    }
    return kivo::fail("no displacement list places every path at its own index");
}

std::string hex64(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llxULL", static_cast<unsigned long long>(value));
    return text;
}

// A C++ string literal of any bytes; three-digit octal escapes never swallow a following digit.
void append_literal(std::string& out, std::span<const std::uint8_t> bytes, std::string_view indent)
{
    constexpr std::size_t kLineWidth = 96;
    std::size_t column = 0;
    out += indent;
    out += '"';
    for (const std::uint8_t byte : bytes) {
        if (column >= kLineWidth) {
            out += "\"\n";
            out += indent;
            out += '"';
            column = 0;
        }
        if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\' && byte != '?') {
            out += static_cast<char>(byte);
            column += 1;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", byte);
            out += escape;
            column += 4;
        }
    }
    out += '"';
}

// The path for a line comment: nothing in it may end the line.
std::string printable(std::string_view path)
{
    std::string text(path);
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\\')
            c = '?';
    }
    return text;
}

std::span<const std::uint8_t> as_bytes(std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

std::string generate_source(
    const std::vector<CompressedFile>& files, const std::vector<std::string>& script_hashes, const Layout& layout)
{
    std::string out;
    out += "// Generated by kivo-embed-assets; do not edit.\n";
    out += "#include \"context/generated_assets.h\"\n\n";
    out += "#include <cstdint>\n#include <span>\n#include <string_view>\n\n";
    out += "namespace {\n\n";
    out += "using kivo::context::DisplacementPair;\nusing kivo::context::EmbeddedAsset;\n";
    out += "using kivo::context::ScriptHash;\nusing kivo::context::ScriptHashKind;\n";
    out += "using namespace std::string_view_literals;\n\n";

    for (std::size_t i = 0; i < files.size(); ++i) {
        const CompressedFile& file = files[i];
        // One more element than the stream for the literal's terminating zero, which is not served.
        out += "// " + printable(file.path) + ", " + std::to_string(file.contents.size()) + " bytes compressed\n";
        out += "constexpr unsigned char kContents" + std::to_string(i) + "[" + std::to_string(file.contents.size() + 1)
            + "] =\n";
        append_literal(out, file.contents, "    ");
        out += ";\n\n";
    }

    out += "constexpr EmbeddedAsset kEntries[" + std::to_string(files.size()) + "] = {\n";
    for (const std::size_t file_index : layout.order) {
        const CompressedFile& file = files[file_index];
        out += "    {";
        append_literal(out, as_bytes(file.path), "");
        out += "sv, {kContents" + std::to_string(file_index) + ", " + std::to_string(file.contents.size()) + "}},\n";
    }
    out += "};\n\n";

    out += "constexpr DisplacementPair kDisplacements[" + std::to_string(layout.displacements.size()) + "] = {\n";
    for (const auto& [first, second] : layout.displacements)
        out += "    {" + std::to_string(first) + "u, " + std::to_string(second) + "u},\n";
    out += "};\n\n";

    if (!script_hashes.empty()) {
        out += "constexpr ScriptHash kScriptHashes[" + std::to_string(script_hashes.size()) + "] = {\n";
        for (const std::string& hash : script_hashes)
            out += "    {ScriptHashKind::Script, \"" + hash + "\"sv},\n";
        out += "};\n\n";
    }

    out += "}  // namespace\n\n";
    out += "namespace kivo::generated {\n\n";
    out += "context::EmbeddedAssetTable embedded_asset_table()\n{\n";
    out += "    return {\n";
    out += "        .files = {.key = " + hex64(layout.key)
        + ", .displacements = kDisplacements, .entries = kEntries},\n";
    out += std::string("        .script_hashes = ")
        + (script_hashes.empty() ? "std::span<const ScriptHash>{}" : "kScriptHashes") + ",\n";
    out += "        .page_hashes = {.key = " + hex64(layout.key) + ", .displacements = {}, .entries = {}},\n";
    out += "    };\n}\n\n";
    out += "}  // namespace kivo::generated\n";
    return out;
}

kivo::Status write_replacing(const std::string& output, const std::string& text)
{
    const std::string staged = output + ".tmp";
    {
        std::ofstream out(staged, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out)
            return kivo::fail("cannot write " + staged);
    }
    std::error_code error;
    fs::rename(staged, output, error);
    if (error) {
        fs::remove(staged, error);
        return kivo::fail("cannot write " + output);
    }
    return {};
}

kivo::Status run(std::string folder, const std::string& output)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    auto sources = collect_files(folder);
    if (!sources)
        return kivo::fail(sources.error());
    const bool has_page = std::ranges::any_of(*sources, [](const SourceFile& f) { return f.path == kRequiredPage; });
    if (!has_page)
        return kivo::fail("the front-end folder " + folder + " has no index.html; it is the page of window \"main\"");

    std::vector<CompressedFile> files;
    std::vector<std::string> paths;
    std::vector<std::string> script_hashes;
    for (const SourceFile& source : *sources) {
        auto contents = compress(source.bytes, source.path);
        if (!contents)
            return kivo::fail(contents.error());
        files.push_back({ source.path, std::move(*contents) });
        paths.push_back(source.path);
        if (source.path.ends_with(".js")) {
            auto hash = script_hash(source.bytes);
            if (!hash)
                return kivo::fail(hash.error());
            script_hashes.push_back(std::move(*hash));
        }
    }
    const auto layout = choose_layout(paths);
    if (!layout)
        return kivo::fail(layout.error());
    return write_replacing(output, generate_source(files, script_hashes, *layout));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <front-end folder> <output.cpp>\n", kProgram.data());
        return 2;
    }
    kivo::Status status;
    try {
        status = run(argv[1], argv[2]);
    } catch (const std::exception& error) {
        // Allocation and the file-system library are the only sources of exceptions here.
        status = kivo::fail(error.what());
    }
    if (!status) {
        std::fprintf(stderr, "%s: %s\n", kProgram.data(), status.error().c_str());
        return 1;
    }
    return 0;
}
