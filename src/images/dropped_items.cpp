/*
 * Classifies paths dropped on the page as files or folders from metadata alone and answers them as
 * JSON for the front end. classify_attachment_paths caps the count,
 * collect_attachment_classifications classifies each path in order and stops at the first failure,
 * and serialize_attachment_classification writes each result as an object.
 */
#include "images/dropped_items.h"

#include "platform/files.h"
#include "support/utf8.h"

#include <filesystem>

namespace kivo::images {

Result<AttachmentClassification> classify_dropped_item(std::string_view path)
{
    // A NUL would cut the path short at the system call: it names no item the page meant.
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos)
        return fail(kDroppedPathNotAbsolute);
    auto info = platform::examine(std::filesystem::path(path), platform::Links::DontFollow);
    if (!info)
        return fail(kDroppedItemUnavailable);
    // Links are examined without being followed, so a link to a file is still refused as a link.
    switch (info->kind) {
    case platform::FileKind::Link:
        return fail(kDroppedItemIsLink);
    case platform::FileKind::Directory:
        // A folder carries no size, so its JSON object has no "byteSize" key.
        return AttachmentClassification { std::string(path), DroppedKind::Directory, std::nullopt };
    case platform::FileKind::Regular:
        return AttachmentClassification { std::string(path), DroppedKind::File, info->size };
    // FIFOs, sockets and devices fall through to the "no longer available" answer below.
    case platform::FileKind::Other:
        break;
    }
    return fail(kDroppedItemUnavailable);
}

Result<std::vector<AttachmentClassification>> collect_attachment_classifications(std::span<const std::string> paths)
{
    std::vector<AttachmentClassification> items;
    items.reserve(paths.size());
    for (const std::string& path : paths) {
        KIVO_ASSIGN_OR_RETURN(auto item, classify_dropped_item(path));
        items.push_back(std::move(item));
    }
    return items;
}

nlohmann::ordered_json serialize_attachment_classification(const AttachmentClassification& item)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // The page's own text comes back; lossy only where it was not UTF-8, which JSON cannot carry.
    object["path"] = support::to_lossy_utf8(item.path);
    object["kind"] = item.kind == DroppedKind::Directory ? "directory" : "file";
    if (item.byte_size)
        object["byteSize"] = *item.byte_size;
    return object;
}

Result<nlohmann::ordered_json> classify_attachment_paths(std::span<const std::string> paths)
{
    // The count is checked before any path is examined: 33 paths are refused and none are looked
    // at.
    if (paths.size() > kMostDroppedItems)
        return fail("too many dropped items (maximum " + std::to_string(kMostDroppedItems) + ")");
    KIVO_ASSIGN_OR_RETURN(const auto items, collect_attachment_classifications(paths));
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (const auto& item : items)
        answer.push_back(serialize_attachment_classification(item));
    return answer;
}

} // namespace kivo::images
