#pragma once

// Decoding of the crash records from JSON, shared by the pending report, the submission and the
// receipt. Internal to the crash module.

#include "support/result.h"
#include "support/strict_json.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::crash::detail {

// A strictly parsed value and where each member of its outermost container ended, so that faults
// found while decoding the record can still name their line and column.
struct PositionedJson {
    nlohmann::json value;
    std::map<std::string, support::JsonPosition> member_ends;
    std::vector<support::JsonPosition> element_ends;
    support::JsonPosition end;
};

[[nodiscard]] Result<PositionedJson> parse_positioned_json(std::string_view text);

// "invalid type: string \"x\", expected u8" and the like.
[[nodiscard]] Result<std::uint8_t> read_u8(const nlohmann::json& value);
[[nodiscard]] Result<std::uint32_t> read_u32(const nlohmann::json& value);
[[nodiscard]] Result<std::uint64_t> read_u64(const nlohmann::json& value);
[[nodiscard]] Result<std::string> read_text(const nlohmann::json& value);
[[nodiscard]] Result<std::vector<std::string>> read_texts(const nlohmann::json& value);

// What an array that is longer than the record is called: serde-like "fewer elements in array",
// or the same text as a short one.
enum class LongArray { ExpectFewerElements, ExpectExactLength };

struct RecordShape {
    std::string_view name; // "struct DesktopCrashDraft"
    std::span<const std::string_view> keys; // in declared order
    LongArray long_array = LongArray::ExpectFewerElements;
};

// Reads the field at `index` of the declared order from its JSON value.
using FieldReader = std::function<Status(std::size_t index, const nlohmann::json& value)>;

// An object with every declared key (others ignored) or an array of exactly the declared length.
// With positions, every fault description ends in " at line L, column C".
[[nodiscard]] Status decode_record(const nlohmann::json& value, const RecordShape& shape, const FieldReader& read,
    const PositionedJson* positions = nullptr);

// Code points of UTF-8 text: the bytes that are not continuation bytes.
[[nodiscard]] std::size_t count_code_points(std::string_view text);

} // namespace kivo::crash::detail
