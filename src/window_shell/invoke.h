#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kivo::window_shell {

class App;
class Window;

// The one answer of a front-end call: a JSON value (its object members in the order they were
// inserted) or an error text. Any thread may answer; the backend delivers on the main thread.
// Only the first answer counts.
class CallResponder {
public:
    virtual ~CallResponder() = default;
    virtual void resolve(nlohmann::ordered_json value) = 0;
    virtual void reject(std::string error) = 0;
};

using InvokeBody = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct Invoke {
    std::string command;
    InvokeBody body;
    std::shared_ptr<Window> window; // the calling window
    std::string webview_label;
    std::string origin_url; // URL of the calling page
    bool from_main_frame = true;
    std::shared_ptr<CallResponder> responder;
};

// Returns false when the name is not one of its commands; the shell then answers
// "Command <name> not found".
using InvokeHandler = std::function<bool(App&, Invoke&)>;

} // namespace kivo::window_shell
