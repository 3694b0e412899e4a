#pragma once

#include "support/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::images {

inline constexpr std::size_t kMostDroppedItems = 32;
inline constexpr std::string_view kDroppedPathNotAbsolute = "dropped material must use an absolute local path";
inline constexpr std::string_view kDroppedItemUnavailable = "a dropped item is no longer available";
inline constexpr std::string_view kDroppedItemIsLink = "symbolic links cannot be added as dropped material";

enum class DroppedKind { File, Directory };

struct AttachmentClassification {
    std::string path; // exactly as the page sent it
    DroppedKind kind = DroppedKind::File;
    std::optional<std::uint64_t> byte_size; // files only
};

// One path from its metadata alone (links not followed); nothing is opened or read. A FIFO,
// socket or device is refused as no longer available: a reader that took it for a file would block.
[[nodiscard]] Result<AttachmentClassification> classify_dropped_item(std::string_view path);

// The paths in order; the first failure is the whole answer.
[[nodiscard]] Result<std::vector<AttachmentClassification>> collect_attachment_classifications(
    std::span<const std::string> paths);

// {"path", "kind", "byteSize"} in that order; a directory has no "byteSize" key at all.
[[nodiscard]] nlohmann::ordered_json serialize_attachment_classification(const AttachmentClassification& item);

// The front-end command: at most 32 paths, answered as an array of classifications.
[[nodiscard]] Result<nlohmann::ordered_json> classify_attachment_paths(std::span<const std::string> paths);

} // namespace kivo::images
