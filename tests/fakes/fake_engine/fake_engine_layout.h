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
// body to a Range), "hold-at N" (the first N bytes of a body, and the rest once a byte can be read
// from the FIFO items/<id>.release), "no-length" (a body without Content-Length, ended by closing),
// "wrong-length N" (beside "chunked": a Content-Length of N as well), "range-from N" (a ranged
// answer of bytes N to the end, whatever was asked). items/<id>.path, when present, is the whole body of the "/path"
// record.
inline constexpr std::string_view kItemsFolder = "fake-engine/items";
// Two more behaviours: "trickle-ms N" (16 bytes of the body every N ms) and "stall" (half the
// body, then nothing) note here when the reader goes: one line "<method> <target> sent=<bytes>
// ms=<since the request was read>" once a write fails or the connection is closed.
inline constexpr std::string_view kGoneLog = "fake-engine/gone.log";

// Started as the legacy engine ("kivo serve --port N", the shell's environment), the fake binds
// 127.0.0.1:N, writes $HOME/.kivo/serve.json {"pid","port"}, records its launch as
// $HOME/.kivo/<kServeRecordFolder>/launch-<pid>.txt (the lines above), writes these lines to its
// output and error streams in this order, and removes serve.json on SIGTERM only. It ends by
// itself once $HOME/.kivo is gone.
inline constexpr std::string_view kServeRecordFolder = "fake-serve";
// Words for the legacy fake, one a line, under $HOME/.kivo: "leader-exits" (once serve.json is
// written, the main thread exits and the other threads serve on).
inline constexpr std::string_view kServeModeFile = "fake-serve/mode";
inline constexpr std::string_view kServeOutputLines[] = {
    "fake serve: out 1",
    "fake serve: err 1",
    "fake serve: out 2",
    "fake serve: err 2",
};

// Items the fake always has, from the media folder built beside it.
inline constexpr std::string_view kSamplePngId = "00000000000000000000000000000000000000000000000000000000000000a1";
inline constexpr std::string_view kSampleWebmId = "00000000000000000000000000000000000000000000000000000000000000b2";
// A WebM of about 74 MB (noise, 36 s), made by the build for the tests that ask for it
// (target fake_engine_large_media).
inline constexpr std::string_view kLargeWebmId = "00000000000000000000000000000000000000000000000000000000000000c3";
inline constexpr unsigned kSamplePngWidth = 96;
inline constexpr unsigned kSamplePngHeight = 64;

} // namespace kivo::fakes
