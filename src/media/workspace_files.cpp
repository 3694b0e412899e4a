#include "media/workspace_files.h"

#include "support/utf8.h"

#include <algorithm>
#include <new>
#include <span>

namespace kivo::media {

namespace {

namespace fs = std::filesystem;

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

std::optional<std::string> header_text(const EngineAnswer& answer, std::string_view name)
{
    return header_value_to_str(answer.first_header(name));
}

std::optional<EngineAnswer> head_of(const std::string& id, const WorkspaceFileServices& services)
{
    return send_workspace_media_request({ .id = id, .path_suffix = "", .method = "HEAD", .range = std::nullopt },
        services.engine_settings, *services.connection);
}

asio::awaitable<Result<nlohmann::ordered_json>> saved(const SaveDialogOutcome& chosen, std::span<const std::byte> bytes,
    AllowedExtensions allowed, const WorkspaceFileServices& services)
{
    if (!chosen)
        co_return fail(chosen.error());
    if (!*chosen)
        co_return nlohmann::ordered_json(false);
    std::function<Status()> write = [&] { return save_to_destination(**chosen, bytes, allowed, services.save_system); };
    const auto written = co_await services.write_file(std::move(write));
    if (!written)
        co_return fail(written.error());
    co_return nlohmann::ordered_json(true);
}

// The pieces of the item, one request after the other, into one buffer of the total size.
Result<std::vector<std::uint8_t>> fetch_item(
    const std::string& id, const std::string& type, std::uint64_t total, const WorkspaceFileServices& services)
{
    std::vector<std::uint8_t> buffer;
    buffer.reserve(static_cast<std::size_t>(total));
    while (buffer.size() < total) {
        const std::uint64_t start = buffer.size();
        const std::uint64_t end = std::min(total, start + kDownloadPiece) - 1;
        auto answer
            = send_workspace_media_request({ .id = id,
                                               .path_suffix = "",
                                               .method = "GET",
                                               .range = "bytes=" + std::to_string(start) + "-" + std::to_string(end) },
                services.engine_settings, *services.connection);
        if (!answer || answer->status() != 206)
            return media_unavailable_error();
        if (header_text(*answer, "Content-Type") != type)
            return media_unavailable_error();
        if (header_text(*answer, "Content-Range") != expected_content_range(start, end, total))
            return media_unavailable_error();
        auto body = collect_body_capped(*answer, kDownloadPiece);
        if (!body || body->size() != end - start + 1)
            return media_unavailable_error();
        buffer.insert(buffer.end(), body->begin(), body->end());
    }
    return buffer;
}

} // namespace

std::optional<std::string> header_value_to_str(const std::optional<std::string>& value)
{
    if (!value)
        return std::nullopt;
    const bool plain = std::ranges::all_of(*value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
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
    if (auto range = header_value_to_str(content_range))
        total = parse_u64_decimal(content_range_total_text(*range));
    if (!total) {
        // A length is digits only: no sign.
        auto length = header_value_to_str(content_length);
        if (length && !length->starts_with('+'))
            total = parse_u64_decimal(*length);
    }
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

std::optional<fs::path> resolve_workspace_item_path(
    const std::string& id, const EngineClientSettings& settings, const engine::EngineConnection& connection)
{
    auto answer = send_workspace_media_request(
        { .id = id, .path_suffix = "/path", .method = "GET", .range = std::nullopt }, settings, connection);
    if (!answer || answer->status() != 200)
        return std::nullopt;
    auto body = collect_body_capped(*answer, kItemPathRecordLimit);
    if (!body)
        return std::nullopt;
    return parse_item_path_record(*body);
}

Result<nlohmann::ordered_json> workspace_file_open(const std::string& id, const WorkspaceFileServices& services)
{
    const auto path = resolve_workspace_item_path(id, services.engine_settings, *services.connection);
    if (!path)
        return fail(kFileUnavailable);
    const auto extension = lowered_extension(*path);
    const auto row = std::ranges::find_if(
        kOpenableFileTypes, [&](const OpenableFileType& type) { return extension && type.extension == *extension; });
    if (row == kOpenableFileTypes.end())
        return fail(kFileUnavailable);
    auto head = head_of(id, services);
    if (!head || head->status() != 200 || header_text(*head, "Content-Type") != row->content_type)
        return fail(kFileUnavailable);
    if (!is_regular_file_no_link(*path))
        return fail(kFileUnavailable);
    KIVO_TRY(map_open_error(services.open_file(*path)));
    return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> workspace_media_reveal(const std::string& id, const WorkspaceFileServices& services)
{
    const auto path = resolve_workspace_item_path(id, services.engine_settings, *services.connection);
    if (!path)
        return media_unavailable_error();
    // No file test: a path that is gone is still handed over.
    if (!services.reveal_file(*path))
        return fail(kCannotShowMedia);
    return nlohmann::ordered_json(nullptr);
}

asio::awaitable<Result<nlohmann::ordered_json>> workspace_media_download(
    const std::string& id, const WorkspaceFileServices& services)
{
    const auto path = resolve_workspace_item_path(id, services.engine_settings, *services.connection);
    if (!path)
        co_return media_unavailable_error();
    const auto name = bytes_to_str(path->filename().native());
    if (!name || name->empty())
        co_return media_unavailable_error();
    auto head = head_of(id, services);
    if (!head || (head->status() != 200 && head->status() != 206))
        co_return media_unavailable_error();
    const auto type = header_text(*head, "Content-Type");
    const AllowedExtensions extensions = type ? download_extensions(*type) : AllowedExtensions();
    if (extensions.empty())
        co_return media_unavailable_error();
    const auto total = download_total(head->first_header("Content-Range"), head->first_header("Content-Length"));
    if (!total)
        co_return media_unavailable_error();
    head.reset();

    const SaveDialogOutcome chosen = co_await services.save_dialog(*name, extensions);
    if (!chosen)
        co_return fail(chosen.error());
    if (!*chosen)
        co_return nlohmann::ordered_json(false);
    Result<std::vector<std::uint8_t>> item = media_unavailable_error();
    try {
        item = fetch_item(id, *type, *total, services);
    } catch (const std::bad_alloc&) {
        // Several downloads of up to 256 MiB may run at once: memory running out is an answer.
        co_return media_unavailable_error();
    }
    if (!item)
        co_return fail(item.error());
    co_return co_await saved(chosen, std::as_bytes(std::span(*item)), extensions, services);
}

asio::awaitable<Result<nlohmann::ordered_json>> workspace_export_conversation(
    const std::string& text, const WorkspaceFileServices& services)
{
    if (text.empty() || text.size() > kLargestConversation)
        co_return fail(kConversationExportUnavailable);
    const SaveDialogOutcome chosen = co_await services.save_dialog(kConversationFileName, kConversationExtensions);
    co_return co_await saved(chosen, std::as_bytes(std::span(text)), kConversationExtensions, services);
}

} // namespace kivo::media
