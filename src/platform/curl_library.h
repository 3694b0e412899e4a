#pragma once

namespace kivo::platform {

// Loads libcurl on a thread of its own unless a call already did, so that the first transfer does
// not wait for the library on the thread that asks for it. Once per process; a thread that cannot
// be started leaves the load to the first call.
void load_curl_in_background();

} // namespace kivo::platform
