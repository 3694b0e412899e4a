#pragma once

#include "support/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kivo::engine {

// Discovery and identity files hold at most this many bytes.
inline constexpr std::size_t kDiscoveryFileLimit = 65536;

inline constexpr std::string_view kNoParentDirectory = "serve discovery has no parent directory";
inline constexpr std::string_view kParentNotRealDirectory = "Kivo data directory must be a real private directory";
inline constexpr std::string_view kNotRegularFile = "serve discovery must be a regular file";
inline constexpr std::string_view kTooLarge = "serve discovery is too large";
inline constexpr std::string_view kOpenedNotBounded = "opened serve discovery is not a bounded regular file";
inline constexpr std::string_view kNotUtf8 = "read serve discovery: stream did not contain valid UTF-8";
inline constexpr std::string_view kChangedWhileReading = "serve discovery changed while reading";
inline constexpr std::string_view kInvalidPid = "serve discovery contains an invalid pid";

// Points where a test can change the file between the reader's steps.
struct DiscoveryReadSeams {
    std::function<void()> before_open = {};
    std::function<void()> after_read = {};
};

// Reads one small file that another process wrote: its folder must be a real directory and
// the file a regular file (neither examined through a link), at most kDiscoveryFileLimit bytes
// before and after opening and while reading (never more than one byte past the limit is read),
// valid UTF-8, and still a regular file when examined again afterwards. It is opened without
// following a link and without blocking, so a FIFO put in its place cannot hang the caller.
// The error texts name "serve discovery" whichever file is read.
[[nodiscard]] Result<std::string> read_bounded_discovery_file(const std::filesystem::path& path);
[[nodiscard]] Result<std::string> read_bounded_discovery_file(
    const std::filesystem::path& path, const DiscoveryReadSeams& seams);

// The typed part of an engine discovery file: the engine's process id.
struct ServeDiscoveryRecord {
    std::uint32_t pid = 0;
};

struct ServeDiscovery {
    std::string text; // the file as read
    ServeDiscoveryRecord record;
};

// Decodes the record: one JSON object with "pid" exactly once, an integer literal from 0 to
// 4294967295; every other member only has to be well-formed JSON; nothing but JSON white space
// after the object; at most 128 levels of nesting. The fault description names line and column.
[[nodiscard]] Result<ServeDiscoveryRecord> decode_serve_discovery_record(std::string_view text);

// The bounded read and the record; a pid of 0 or 1 is refused.
[[nodiscard]] Result<ServeDiscovery> read_serve_discovery(const std::filesystem::path& path);

// True when a process with this id exists and has not ended (a zombie has ended). Never fails.
[[nodiscard]] bool is_process_alive(std::uint32_t pid);

} // namespace kivo::engine
