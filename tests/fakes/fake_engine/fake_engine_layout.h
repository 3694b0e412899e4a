#pragma once

// What the tests and the fake Workspace engine agree on. The engine starts from an empty
// environment, so everything that steers it lies in files under the Workspace root.

#include <string_view>

namespace kivo::fakes {

// Folder under the root that holds the fake's own files.
inline constexpr std::string_view kFakeFolder = "fake-engine";
// One word (and a value) per line: "early-exit", "start-delay-ms N", "wrong-pid", "bad-token",
// "malformed-discovery", "no-discovery", "lifetime-s N".
inline constexpr std::string_view kModeFile = "fake-engine/mode";
// Written once per start as "launch-<pid>.txt": lines "arg <value>", "env <NAME=value>",
// "fd <number>", "session-leader <0|1>", "cwd <path>".
inline constexpr std::string_view kLaunchPrefix = "launch-";
// One line per request received: "<method> <target> range=<value or -> auth=<ok|bad|none>
// accept-encoding=<value or -> headers=<names>"; the token itself is never written.
inline constexpr std::string_view kRequestLog = "fake-engine/requests.log";
// Items the tests place: items/<id> holds the bytes, items/<id>.type the Content-Type (absent:
// no Content-Type), items/<id>.behaviour lines of "redirect", "status N", "stall", "announce N",
// "chunked", "extra-headers", "delay-ms N", and for ranged downloads "head-content-range V" (a
// HEAD answer carries Content-Range V), "head-status N", "head-no-length" (a HEAD answer without Content-Length),
// "range-header V" (a ranged answer carries Content-Range V), "range-type T" (a ranged answer's
// Content-Type), "short-body" (a ranged answer one byte short), "ignore-range" (200 and the whole
// body to a Range). items/<id>.path, when present, is the whole body of the "/path" record.
inline constexpr std::string_view kItemsFolder = "fake-engine/items";

// Items the fake always has, from the media folder built beside it.
inline constexpr std::string_view kSamplePngId = "00000000000000000000000000000000000000000000000000000000000000a1";
inline constexpr std::string_view kSampleWebmId = "00000000000000000000000000000000000000000000000000000000000000b2";
inline constexpr unsigned kSamplePngWidth = 96;
inline constexpr unsigned kSamplePngHeight = 64;

} // namespace kivo::fakes
