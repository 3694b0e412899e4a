#pragma once

#include "window_shell/scheme.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct _GInputStream;
struct _WebKitWebView;

namespace kivo::window_shell::gtk {

// What the engine may hold of a page's streamed answers, on their way to its web process and not
// yet taken there. The engine reads a stream as fast as the main loop turns and queues every piece
// for the web process without limit; a page that takes its bytes slower would otherwise leave them
// piled in this process. The page's command replies queue behind every byte in flight, so while
// the page is calling commands the bound is about what its web process takes in a millisecond; at
// other times a larger one keeps the web process fed when the machine is busy.
inline constexpr std::size_t kPageBytesInFlight = 1024 * 1024;
inline constexpr std::size_t kPageBytesInFlightWhileCalling = 128 * 1024;
// How long after a command call of the page the smaller bound holds.
inline constexpr std::int64_t kCallingMicroseconds = 50'000;

// The page of `webview` has called a command.
void page_called(_WebKitWebView* webview);

// A GInputStream that reads a SchemeBody as its bytes arrive: asynchronous reads complete when
// there is something to read, a failed body ends in an error after the bytes it had, and the
// stream's end abandons the body, so that its producer stops. Reads for `webview` wait while
// the bound of its streams' bytes are not yet taken by its web process. A new reference.
[[nodiscard]] _GInputStream* scheme_body_stream(std::shared_ptr<SchemeBody> body, _WebKitWebView* webview);

} // namespace kivo::window_shell::gtk
