/*
 * Carries out the workspace file commands against the engine's local media endpoint. Every engine
 * request goes through engine_exchange, which accepts only 64-character lowercase hex ids and
 * reports any incomplete exchange as nothing. Open, reveal and download first ask the engine for
 * the item's local path. Open and download then check the item's type with a HEAD request.
 * Download then fetches the item in ranged pieces after the user picks a destination. Download and
 * export both finish in saved, which runs save_to_destination through the services' write_file.
 */
#include "media/workspace_files.h"

#include "platform/http_exchange.h"
#include "support/utf8.h"

#include <algorithm>
#include <limits>
#include <new>
#include <span>

namespace kivo::media {

namespace {

namespace fs = std::filesystem;

// count says how many entries of extensions are in use; unused entries stay empty and
// download_extensions hands out only the first count.
struct DownloadType {
    std::string_view content_type;
    std::array<std::string_view, 2> extensions;
    std::size_t count;
};

constexpr std::array<DownloadType, 7> kDownloadTypes = { {
    { "image/png", { "png" }, 1 },
    { "image/gif", { "gif" }, 1 },
    { "image/jpeg", { "jpg", "jpeg" }, 2 },
    { "image/webp", { "webp" }, 1 },
    { "video/mp4", { "mp4", "m4v" }, 2 },
    { "video/webm", { "webm" }, 1 },
    { "video/quicktime", { "mov" }, 1 },
} };

// Any opener failure becomes the same sentence, so the opener's own text (such as "no opener")
// never reaches the front end.
Status map_open_error(const Status& opened)
{
    if (!opened)
        return fail(kCannotOpenFile);
    return {};
}

std::unexpected<std::string> media_unavailable_error()
{
    return fail(kMediaUnavailable);
}

// The extension of the file name, ASCII letters lower-cased; none for ".name" or invalid UTF-8.
std::optional<std::string> lowered_extension(const fs::path& path)
{
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    // dot at 0 means a name like ".profile", which has no extension; ".." needs its own check
    // because rfind finds its second dot. "a." gives an empty extension, which matches no table
    // row.
    if (dot == std::string::npos || dot == 0 || name == "..")
        return std::nullopt;
    std::string extension = name.substr(dot + 1);
    if (!support::is_valid_utf8(extension))
        return std::nullopt;
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

using platform::HttpExchange;

std::optional<std::string> header_text(const HttpExchange& answer, std::string_view name)
{
    return header_value_to_str(answer.first_header(name));
}

bool is_lower_hex_id(std::string_view id)
{
    // Checked before the id is put into the URL, so the URL path can only hold these 64
    // characters.
    return id.size() == 64
        && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The statuses a request's body is read for, and its cap; a HEAD answer has no body to cap.
struct BodyWanted {
    // The default 0..999 reads the body for any status and does not cap it.
    long from = 0;
    long to = 999;
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
};

// One request to the engine's media endpoint, awaited: never through a proxy, no redirect followed,
// the bearer token of the engine connection, the Range when given, and nothing else. Nothing
// when the request cannot be sent or does not end whole in time (a body past the limit included).
asio::awaitable<std::optional<HttpExchange>> engine_exchange(
    const WorkspaceMediaRequest& request, const WorkspaceFileServices& services, BodyWanted wanted = {})
{
    // Ranges longer than kLargestRange are refused before any request is sent.
    if (!is_lower_hex_id(request.id) || (request.range && request.range->size() > kLongestRange))
        co_return std::nullopt;
    const auto endpoint = services.connection->current();
    if (!endpoint)
        co_return std::nullopt;
    platform::HttpRequest http;
    // Always the loopback address with the current endpoint's port; the id was validated above,
    // and the suffix is one of this file's fixed strings.
    http.url
        = "http://127.0.0.1:" + std::to_string(endpoint->port) + "/workspace-media/" + request.id + request.path_suffix;
    http.method = request.method;
    // curl would add "Accept: */*" of its own; no header but these two is sent.
    http.headers = { "Authorization: Bearer " + endpoint->token, "Accept:" };
    if (request.range)
        http.headers.push_back("Range: " + *request.range);
    // Only plain HTTP, no proxy and HTTP/1.1, so the request goes straight to the local engine.
    http.protocols = "http";
    http.direct = true;
    http.http_1_1 = true;
    http.connect_timeout = services.engine_settings.connect_timeout;
    http.total_timeout = services.engine_settings.total_timeout;
    http.body_limit = wanted.limit;
    http.body_from = wanted.from;
    http.body_to = wanted.to;
    auto exchanging = platform::await_http_exchange(std::move(http));
    auto exchange = co_await std::move(exchanging);
    // A timeout, a connection failure or a body over the limit all count as incomplete.
    if (!exchange.complete)
        co_return std::nullopt;
    co_return std::move(exchange);
}

asio::awaitable<std::optional<HttpExchange>> head_of(const std::string& id, const WorkspaceFileServices& services)
{
    const WorkspaceMediaRequest request { .id = id, .path_suffix = "", .method = "HEAD", .range = std::nullopt };
    auto asking = engine_exchange(request, services);
    co_return co_await std::move(asking);
}

asio::awaitable<Result<nlohmann::ordered_json>> saved(const SaveDialogOutcome& chosen, std::span<const std::byte> bytes,
    AllowedExtensions allowed, const WorkspaceFileServices& services)
{
    if (!chosen)
        co_return fail(chosen.error());
    if (!*chosen)
        co_return nlohmann::ordered_json(false);
    // Captures by reference; the co_await on the next line keeps this frame, and so chosen, bytes
    // and allowed, alive until the write ends.
    std::function<Status()> write = [&] { return save_to_destination(**chosen, bytes, allowed, services.save_system); };
    const auto written = co_await services.write_file(std::move(write));
    if (!written)
        co_return fail(written.error());
    // true means written; false above means dismissed.
    co_return nlohmann::ordered_json(true);
}

// The pieces of the item, one request after the other, into one buffer of the total size.
asio::awaitable<Result<std::vector<std::uint8_t>>> fetch_item(
    const std::string& id, const std::string& type, std::uint64_t total, const WorkspaceFileServices& services)
{
    std::vector<std::uint8_t> buffer;
    // Reserving the whole total up front can throw bad_alloc, which workspace_media_download
    // catches.
    buffer.reserve(static_cast<std::size_t>(total));
    while (buffer.size() < total) {
        const std::uint64_t start = buffer.size();
        // For example, a total of 20,971,520 gives the ranges 0-8388607, 8388608-16777215 and
        // 16777216-20971519. total is at least 1 (download_total), so end never underflows.
        const std::uint64_t end = std::min(total, start + kDownloadPiece) - 1;
        const WorkspaceMediaRequest request { .id = id,
            .path_suffix = "",
            .method = "GET",
            .range = "bytes=" + std::to_string(start) + "-" + std::to_string(end) };
        auto asking = engine_exchange(request, services, { .from = 206, .to = 206, .limit = kDownloadPiece });
        const auto answer = co_await std::move(asking);
        // Every piece must be a 206 with the HEAD's exact type, the exact Content-Range and the
        // exact length, so the buffer is never larger than total.
        if (!answer || answer->status != 206)
            co_return media_unavailable_error();
        if (header_text(*answer, "Content-Type") != type)
            co_return media_unavailable_error();
        if (header_text(*answer, "Content-Range") != expected_content_range(start, end, total))
            co_return media_unavailable_error();
        if (answer->body.size() != end - start + 1)
            co_return media_unavailable_error();
        buffer.insert(buffer.end(), answer->body.begin(), answer->body.end());
    }
    co_return buffer;
}

} // namespace

std::optional<std::string> header_value_to_str(const std::optional<std::string>& value)
{
    if (!value)
        return std::nullopt;
    const bool plain = std::ranges::all_of(*value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Control bytes other than TAB and any byte from 0x7F up make the whole value count as
        // absent.
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
    if (!plain)
        return std::nullopt;
    return value;
}

std::optional<std::string> bytes_to_str(const std::optional<std::string>& bytes)
{
    if (!bytes || !support::is_valid_utf8(*bytes))
        return std::nullopt;
    return bytes;
}

std::string_view content_range_total_text(std::string_view text)
{
    const auto slash = text.rfind('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects before multiplying: for a digit of 6, a value of 1844674407370955161 would go
        // past UINT64_MAX, so the text is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

AllowedExtensions download_extensions(std::string_view content_type)
{
    for (const auto& row : kDownloadTypes)
        if (row.content_type == content_type)
            return AllowedExtensions(row.extensions.data(), row.count);
    return {};
}

std::optional<std::uint64_t> download_total(
    const std::optional<std::string>& content_range, const std::optional<std::string>& content_length)
{
    std::optional<std::uint64_t> total;
    // The Content-Range total wins; Content-Length is only a fallback when the range is missing or
    // unparseable.
    if (auto range = header_value_to_str(content_range))
        total = parse_u64_decimal(content_range_total_text(*range));
    if (!total) {
        // A length is digits only: no sign.
        auto length = header_value_to_str(content_length);
        if (length && !length->starts_with('+'))
            total = parse_u64_decimal(*length);
    }
    // A zero size is refused too, as is anything past 256 MiB, which bounds the buffer fetch_item
    // reserves.
    if (!total || *total < 1 || *total > kLargestDownload)
        return std::nullopt;
    return total;
}

std::string expected_content_range(std::uint64_t start, std::uint64_t end, std::uint64_t total)
{
    return "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(total);
}

std::optional<fs::path> parse_item_path_record(std::span<const std::uint8_t> body)
{
    nlohmann::json record;
    try {
        // Parsing throws on bad JSON, and the throw is turned into none.
        record = nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!record.is_object())
        return std::nullopt;
    const auto found = record.find("path");
    if (found == record.end() || !found->is_string())
        return std::nullopt;
    const auto& text = found->get_ref<const std::string&>();
    // A NUL would cut the path short at the first system call.
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    fs::path path(text);
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

asio::awaitable<std::optional<fs::path>> resolve_workspace_item_path(
    const std::string& id, const WorkspaceFileServices& services)
{
    const WorkspaceMediaRequest request { .id = id, .path_suffix = "/path", .method = "GET", .range = std::nullopt };
    // Only a 200 whose body fits in 8192 bytes is read.
    auto asking = engine_exchange(request, services, { .from = 200, .to = 200, .limit = kItemPathRecordLimit });
    const auto answer = co_await std::move(asking);
    if (!answer || answer->status != 200)
        co_return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer->body.data());
    co_return parse_item_path_record(std::span(bytes, answer->body.size()));
}

asio::awaitable<Result<nlohmann::ordered_json>> workspace_file_open(
    const std::string& id, const WorkspaceFileServices& services)
{
    auto resolving = resolve_workspace_item_path(id, services);
    const auto path = co_await std::move(resolving);
    if (!path)
        co_return fail(kFileUnavailable);
    // "Report.PDF" gives "pdf", which must match a table row; the HEAD's Content-Type must then be
    // that row's type, "application/pdf".
    const auto extension = lowered_extension(*path);
    const auto row = std::ranges::find_if(
        kOpenableFileTypes, [&](const OpenableFileType& type) { return extension && type.extension == *extension; });
    if (row == kOpenableFileTypes.end())
        co_return fail(kFileUnavailable);
    auto asking = head_of(id, services);
    const auto head = co_await std::move(asking);
    if (!head || head->status != 200 || header_text(*head, "Content-Type") != row->content_type)
        co_return fail(kFileUnavailable);
    // Checked last, right before opening: a link or a directory at the path is refused even when
    // the engine vouches for it.
    if (!is_regular_file_no_link(*path))
        co_return fail(kFileUnavailable);
    auto opening = services.open_file(*path);
    const Status opened = co_await std::move(opening);
    const Status mapped = map_open_error(opened);
    if (!mapped)
        co_return fail(mapped.error());
    co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<Result<nlohmann::ordered_json>> workspace_media_reveal(
    const std::string& id, const WorkspaceFileServices& services)
{
    auto resolving = resolve_workspace_item_path(id, services);
    const auto path = co_await std::move(resolving);
    if (!path)
        co_return media_unavailable_error();
    // No file test: a path that is gone is still handed over.
    auto revealing = services.reveal_file(*path);
    const Status revealed = co_await std::move(revealing);
    // Every reveal failure becomes the same sentence.
    if (!revealed)
        co_return fail(kCannotShowMedia);
    co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<Result<nlohmann::ordered_json>> workspace_media_download(
    const std::string& id, const WorkspaceFileServices& services)
{
    auto resolving = resolve_workspace_item_path(id, services);
    const auto path = co_await std::move(resolving);
    if (!path)
        co_return media_unavailable_error();
    // The file's name, when valid UTF-8, becomes the dialog's default name.
    const auto name = bytes_to_str(path->filename().native());
    if (!name || name->empty())
        co_return media_unavailable_error();
    auto asking = head_of(id, services);
    auto head = co_await std::move(asking);
    // A HEAD answer may be 200 or 206; its type picks the extensions, and its headers give the
    // size.
    if (!head || (head->status != 200 && head->status != 206))
        co_return media_unavailable_error();
    const auto type = header_text(*head, "Content-Type");
    const AllowedExtensions extensions = type ? download_extensions(*type) : AllowedExtensions();
    if (extensions.empty())
        co_return media_unavailable_error();
    const auto total = download_total(head->first_header("Content-Range"), head->first_header("Content-Length"));
    if (!total)
        co_return media_unavailable_error();
    // The HEAD answer is dropped before the dialog, so it is not held while the user chooses.
    head.reset();

    const SaveDialogOutcome chosen = co_await services.save_dialog(*name, extensions);
    if (!chosen)
        co_return fail(chosen.error());
    if (!*chosen)
        co_return nlohmann::ordered_json(false);
    // Starts as the failure and is only replaced by the fetch's own result.
    Result<std::vector<std::uint8_t>> item = media_unavailable_error();
    try {
        auto fetching = fetch_item(id, *type, *total, services);
        item = co_await std::move(fetching);
    } catch (const std::bad_alloc&) {
        // Several downloads of up to 256 MiB may run at once: memory running out is an answer.
        co_return media_unavailable_error();
    }
    if (!item)
        co_return fail(item.error());
    // The same extensions go to the guard, so the path the user picked must still end in one of
    // the type's extensions.
    co_return co_await saved(chosen, std::as_bytes(std::span(*item)), extensions, services);
}

asio::awaitable<Result<nlohmann::ordered_json>> workspace_export_conversation(
    const std::string& text, const WorkspaceFileServices& services)
{
    // Empty text, or text over 8 MiB, is refused before any dialog opens.
    if (text.empty() || text.size() > kLargestConversation)
        co_return fail(kConversationExportUnavailable);
    const SaveDialogOutcome chosen = co_await services.save_dialog(kConversationFileName, kConversationExtensions);
    co_return co_await saved(chosen, std::as_bytes(std::span(text)), kConversationExtensions, services);
}

} // namespace kivo::media
