#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kivo::window_shell {

class App;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
    std::string method;
    std::string uri; // the raw text the webview asked for
    HeaderList headers;
    std::string webview_label;
};

struct SchemeResponse {
    int status = 200;
    HeaderList headers;
    std::vector<std::uint8_t> body;
};

// Answers one scheme request once, from any thread; the backend finishes it on the main thread.
class SchemeResponder {
public:
    virtual ~SchemeResponder() = default;
    virtual void respond(SchemeResponse response) = 0;
};

using AsyncSchemeHandler = std::function<void(App&, SchemeRequest, std::unique_ptr<SchemeResponder>)>;

} // namespace kivo::window_shell
