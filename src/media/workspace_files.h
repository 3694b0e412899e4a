#pragma once

#include "engine/engine_connection.h"
#include "media/media_proxy.h"
#include "media/save_destination.h"
#include "media/save_dialog.h"
#include "support/result.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo::media {

inline constexpr std::string_view kFileUnavailable = "File unavailable";
inline constexpr std::string_view kCannotOpenFile = "Cannot open file";
inline constexpr std::string_view kMediaUnavailable = "Media unavailable";
// The same sentence on every platform.
inline constexpr std::string_view kCannotShowMedia = "Cannot show media in Finder";
inline constexpr std::string_view kConversationExportUnavailable = "Conversation export unavailable";

inline constexpr std::size_t kItemPathRecordLimit = 8192;
inline constexpr std::uint64_t kLargestDownload = 268435456;
inline constexpr std::uint64_t kDownloadPiece = 8388608;
inline constexpr std::size_t kLargestConversation = 8388608;

struct OpenableFileType {
    std::string_view extension;
    std::string_view content_type;
};
inline constexpr std::array<OpenableFileType, 5> kOpenableFileTypes = { {
    { "md", "text/markdown" },
    { "txt", "text/plain" },
    { "pdf", "application/pdf" },
    { "zip", "application/zip" },
    { "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" },
} };

inline constexpr std::array<std::string_view, 2> kConversationExtensions = { "md", "txt" };
inline constexpr std::string_view kConversationFileName = "Conversation.md";

// Its text when every byte is TAB or 0x20..0x7E.
[[nodiscard]] std::optional<std::string> header_value_to_str(const std::optional<std::string>& value);
// The text when the bytes are valid UTF-8.
[[nodiscard]] std::optional<std::string> bytes_to_str(const std::optional<std::string>& bytes);
// The part after the last "/", or the whole text without one.
[[nodiscard]] std::string_view content_range_total_text(std::string_view text);
// An optional "+" and one or more decimal digits that fit 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// The extensions offered and accepted for a downloaded media type; empty for any other type.
[[nodiscard]] AllowedExtensions download_extensions(std::string_view content_type);
// The item's size from a HEAD answer's "Content-Range" (the text after its last "/"), else its
// "Content-Length"; none outside 1..268,435,456.
[[nodiscard]] std::optional<std::uint64_t> download_total(
    const std::optional<std::string>& content_range, const std::optional<std::string>& content_length);
// "bytes <start>-<end>/<total>", the one Content-Range a ranged answer may carry.
[[nodiscard]] std::string expected_content_range(std::uint64_t start, std::uint64_t end, std::uint64_t total);

// What the commands reach beyond the engine; the app's opener and dialogs, or a test's stand-ins.
struct WorkspaceFileServices {
    EngineClientSettings engine_settings = {};
    const engine::EngineConnection* connection = &engine::engine_connection();
    // Each suspends the task until the desktop has answered.
    std::function<asio::awaitable<Status>(const std::filesystem::path&)> open_file;
    std::function<asio::awaitable<Status>(const std::filesystem::path&)> reveal_file;
    // Suspends the task until the user answers the dialog.
    std::function<asio::awaitable<SaveDialogOutcome>(std::string_view default_name, AllowedExtensions)> save_dialog;
    // Runs the guarded write with the task suspended (the commands hand it to the blocking pool).
    std::function<asio::awaitable<Status>(std::function<Status()> write)> write_file;
    SaveSystem save_system = {};
};

// The "path" of a local-path record: the whole body one JSON object whose "path" is an absolute
// path as a string (no NUL in it); none otherwise.
[[nodiscard]] std::optional<std::filesystem::path> parse_item_path_record(std::span<const std::uint8_t> body);

// The item's absolute local path from the engine's "/path" record; none on any failure.
[[nodiscard]] asio::awaitable<std::optional<std::filesystem::path>> resolve_workspace_item_path(
    const std::string& id, const WorkspaceFileServices& services);

// Each answers its JSON value or one fixed sentence. From a task, which every engine request,
// the desktop, the dialog and the write suspend; the id or text and the services must outlive
// the coroutine.
[[nodiscard]] asio::awaitable<Result<nlohmann::ordered_json>> workspace_file_open(
    const std::string& id, const WorkspaceFileServices& services);
[[nodiscard]] asio::awaitable<Result<nlohmann::ordered_json>> workspace_media_reveal(
    const std::string& id, const WorkspaceFileServices& services);
[[nodiscard]] asio::awaitable<Result<nlohmann::ordered_json>> workspace_media_download(
    const std::string& id, const WorkspaceFileServices& services);
[[nodiscard]] asio::awaitable<Result<nlohmann::ordered_json>> workspace_export_conversation(
    const std::string& text, const WorkspaceFileServices& services);

} // namespace kivo::media
