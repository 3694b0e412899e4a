// The page's events: listeners per webview, emitted to every listener or to one window's.

#include "window_shell/event_group.h"
#include "window_shell/app.h"
#include "window_shell/argument_binding.h"
#include "window_shell/group_commands.h"
#include "window_shell/window.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace kivo::window_shell {

namespace {

using Answer = Result<nlohmann::ordered_json>;

ArgumentBinder arguments(const GroupCall& call)
{
    return ArgumentBinder(call.command, call.invoke.body);
}

// One registration. The id is what listen answers and what unlisten names, and the handler is the
// page's callback number, echoed in each delivery. The window is held weakly, so its listeners do
// not keep it alive.
struct Listener {
    std::uint32_t id = 0;
    std::uint32_t handler = 0;
    std::string event;
    std::weak_ptr<Window> window;
};

class EventListeners {
public:
    std::uint32_t add(std::string event, std::uint32_t handler, const std::shared_ptr<Window>& window)
    {
        std::lock_guard lock(m_mutex);
        // Pruning on each add stops the vector from growing with the listeners of windows that
        // have closed or are no longer alive.
        prune();
        const std::uint32_t id = m_next++;
        m_listeners.push_back(Listener { id, handler, std::move(event), window });
        return id;
    }

    // Only the window that listens can stop listening.
    void remove(const std::string& event, std::uint32_t id, const Window& caller)
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_listeners, [&](const Listener& listener) {
            // The event and the caller's window must match as well as the id, so one window cannot
            // remove another's listener. A call that matches nothing changes nothing.
            return listener.id == id && listener.event == event && listener.window.lock().get() == &caller;
        });
    }

    // The listeners of the event, of the windows with the label or of every window.
    std::vector<Listener> of(const std::string& event, const std::optional<std::string>& label)
    {
        std::lock_guard lock(m_mutex);
        prune();
        std::vector<Listener> found;
        for (const auto& listener : m_listeners) {
            if (listener.event != event)
                continue;
            auto window = listener.window.lock();
            // A listener whose window is gone is skipped. With a label, only windows with exactly
            // that label match.
            if (window && (!label || window->label() == *label))
                found.push_back(listener);
        }
        // Returned by copy so that delivery runs after the lock is released.
        return found;
    }

private:
    void prune()
    {
        std::erase_if(m_listeners, [](const Listener& listener) {
            auto window = listener.window.lock();
            return !window || !window->alive();
        });
    }

    std::mutex m_mutex;
    std::vector<Listener> m_listeners;
    std::uint32_t m_next = 1;
};

// Fails when the "event" argument is missing, or when it is empty or holds another character:
// "app:ready" passes, "a.b" fails on the dot.
Result<std::string> event_name(const GroupCall& call)
{
    KIVO_ASSIGN_OR_RETURN(auto event, arguments(call).text("event"));
    if (!is_event_name(event))
        return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    return event;
}

// The payload is optional. A body that is not JSON, is not an object, or has no "payload" key
// yields null.
Result<nlohmann::json> optional_payload(const GroupCall& call)
{
    if (std::holds_alternative<nlohmann::json>(call.invoke.body)) {
        const auto& body = std::get<nlohmann::json>(call.invoke.body);
        if (body.is_object())
            if (auto found = body.find("payload"); found != body.end()) {
                // A cause reported by lone_surrogate_cause fails the call as a failure of the
                // "payload" argument.
                if (auto cause = lone_surrogate_cause(*found))
                    return fail(arguments(call).failure("payload", *cause));
                return *found;
            }
    }
    return nlohmann::json(nullptr);
}

void deliver(const std::vector<Listener>& listeners, const std::string& event, const nlohmann::json& payload)
{
    for (const auto& listener : listeners) {
        // The emit result is discarded, so a window that fails to take the event does not stop
        // delivery to the rest.
        if (auto window = listener.window.lock())
            (void)window->emit_shell_event(kPageEventShellEvent,
                nlohmann::json { { "event", event }, { "id", listener.id }, { "handler", listener.handler },
                    { "payload", payload } });
    }
}

} // namespace

bool is_event_name(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/'
            || c == ':' || c == '_';
    });
}

void add_event_group(GroupCommands& groups)
{
    // One table shared by all four handlers, so listen, unlisten and the emits see the same
    // registrations.
    auto listeners = std::make_shared<EventListeners>();
    groups.add_sync("event", "listen", [listeners](GroupCall& call) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto event, event_name(call));
        KIVO_ASSIGN_OR_RETURN(auto handler, arguments(call).unsigned32("handler"));
        // The new listener id is the call's answer.
        return listeners->add(std::move(event), handler, call.invoke.window);
    });
    groups.add_sync("event", "unlisten", [listeners](GroupCall& call) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto event, event_name(call));
        KIVO_ASSIGN_OR_RETURN(auto id, arguments(call).unsigned32("eventId"));
        listeners->remove(event, id, *call.invoke.window);
        return nullptr;
    });
    groups.add_sync("event", "emit", [listeners](GroupCall& call) -> Answer {
        KIVO_ASSIGN_OR_RETURN(auto event, event_name(call));
        KIVO_ASSIGN_OR_RETURN(auto payload, optional_payload(call));
        // No label: the listeners of every live window.
        deliver(listeners->of(event, std::nullopt), event, payload);
        return nullptr;
    });
    groups.add_sync("event", "emit_to", [listeners](GroupCall& call) -> Answer {
        // The target is read before the event name, so a call missing both fails on the target.
        KIVO_ASSIGN_OR_RETURN(auto target, arguments(call).text("target"));
        KIVO_ASSIGN_OR_RETURN(auto event, event_name(call));
        KIVO_ASSIGN_OR_RETURN(auto payload, optional_payload(call));
        // Only windows labelled target; an unknown label reaches nobody and still answers null.
        deliver(listeners->of(event, target), event, payload);
        return nullptr;
    });
}

} // namespace kivo::window_shell
