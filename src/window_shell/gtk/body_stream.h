#pragma once

#include "window_shell/scheme.h"

#include <memory>

struct _GInputStream;

namespace kivo::window_shell::gtk {

// A GInputStream that reads a SchemeBody as its bytes arrive: asynchronous reads complete when
// there is something to read, a failed body ends in an error after the bytes it had, and the
// stream's end abandons the body, so that its producer stops. A new reference.
[[nodiscard]] _GInputStream* scheme_body_stream(std::shared_ptr<SchemeBody> body);

} // namespace kivo::window_shell::gtk
