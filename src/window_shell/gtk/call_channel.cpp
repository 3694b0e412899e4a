#include "support/secret.h"
#include "support/surrogate_json.h"
#include "support/utf8.h"
#include "window_shell/gtk/body_stream.h"
#include "window_shell/gtk/gtk_app.h"
#include "window_shell/gtk/native_window.h"
#include "window_shell/gtk/web_content.h"
#include "window_shell/invoke_routing.h"

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <atomic>
#include <optional>
#include <string_view>

// The text of invoke.js, compiled in by the build.
extern const char kivo_gtk_invoke_script[];

namespace kivo::window_shell::gtk {

namespace {

constexpr const char* kChannelName = "kivo";
constexpr std::string_view kTokenPlaceholder = "@KIVO_CALL_TOKEN@";
constexpr std::string_view kSchemesPlaceholder = "@KIVO_LOCAL_SCHEMES@";
constexpr const char* kMalformedCall = "malformed front-end call";
constexpr const char* kArgumentsNotJson = "the call arguments are not valid JSON";
constexpr const char* kNotAnswered = "command was not answered";

std::string channel_script(const NativeWindow& window)
{
    nlohmann::json schemes = nlohmann::json::array({ std::string(kAppScheme) + ":" });
    for (const auto& name : window.app().scheme_names())
        schemes.push_back(name + ":");
    std::string script = kivo_gtk_invoke_script;
    replace_placeholder(script, kTokenPlaceholder, window.call_token());
    replace_placeholder(script, kSchemesPlaceholder, schemes.dump());
    return script;
}

// An error text as the page's script reads it. Ill-formed bytes become U+FFFD, as in answers. A
// text that holds a NUL or a lone surrogate (of a command name the page sent), or that starts
// with a quote, travels as a JSON string literal of ASCII, so that it arrives whole; any other
// travels as it stands.
std::string page_error_text(std::string_view error)
{
    std::string text = support::to_lossy_utf8_keeping_surrogates(error);
    if (text.find('\0') != std::string::npos || support::holds_surrogate_form(text) || text.starts_with('"'))
        return support::to_ascii_json_string(text);
    return text;
}

// One reply to the page, with the script context its value is made in; used and released on the
// main thread only.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply))
        , m_context(JSC_CONTEXT(g_object_ref(context)))
    {
    }
    ~PendingReply()
    {
        webkit_script_message_reply_unref(m_reply);
        g_object_unref(m_context);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void resolve(const nlohmann::ordered_json& value)
    {
        // The page parses the text. JSON escapes every control character, so the text holds no NUL;
        // invalid UTF-8 inside a string becomes U+FFFD instead of an error.
        const std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        JSCValue* answer = jsc_value_new_string(m_context, text.c_str());
        webkit_script_message_reply_return_value(m_reply, answer);
        g_object_unref(answer);
    }

    void reject(const std::string& error)
    {
        webkit_script_message_reply_return_error_message(m_reply, page_error_text(error).c_str());
    }

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
};

// Answers once from any thread by hopping to the main thread; dropped unanswered, it rejects, so
// that no promise of the page hangs.
class GtkCallResponder final : public CallResponder {
public:
    GtkCallResponder(std::shared_ptr<MainQueue> queue, std::shared_ptr<PendingReply> reply)
        : m_queue(std::move(queue))
        , m_reply(std::move(reply))
    {
        m_queue->call_opened();
    }

    ~GtkCallResponder() override
    {
        if (!m_answered.exchange(true))
            send_error(kNotAnswered);
    }

    void resolve(nlohmann::ordered_json value) override
    {
        if (m_answered.exchange(true))
            return;
        // A command answered on the main thread replies at once, without another turn of the loop.
        m_queue->run_or_post([queue = m_queue, reply = std::exchange(m_reply, nullptr), value = std::move(value)] {
            reply->resolve(value);
            queue->call_settled();
        });
    }

    void reject(std::string error) override
    {
        if (m_answered.exchange(true))
            return;
        send_error(std::move(error));
    }

private:
    void send_error(std::string error)
    {
        // The reply travels with the work: it must be released on the main thread, not here.
        m_queue->run_or_post([queue = m_queue, reply = std::exchange(m_reply, nullptr), error = std::move(error)] {
            reply->reject(error);
            queue->call_settled();
        });
    }

    std::shared_ptr<MainQueue> m_queue;
    std::shared_ptr<PendingReply> m_reply;
    std::atomic<bool> m_answered { false };
};

// What the injected script posts: one text of lines, "call", the token, the command name as a JSON
// string literal and the arguments ("j" and their JSON text, or "b" and base64 bytes); or
// "navigate", the token and the address. One text costs the engine one conversion, where an
// object would cost one a member.
struct ChannelMessage {
    std::string kind;
    std::string token;
    std::string subject; // the command's literal, or the address
    std::string rest; // the arguments of a call
};

std::optional<ChannelMessage> read_message(JSCValue* value)
{
    if (!jsc_value_is_string(value))
        return std::nullopt;
    // As bytes, so that a NUL inside the text cannot cut it short.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    const std::string_view text(data ? data : "", size);
    std::optional<ChannelMessage> message;
    const auto first = text.find('\n');
    const auto second = first == std::string_view::npos ? first : text.find('\n', first + 1);
    if (second != std::string_view::npos) {
        message = ChannelMessage { std::string(text.substr(0, first)),
            std::string(text.substr(first + 1, second - first - 1)), {}, {} };
        const auto rest = text.substr(second + 1);
        const auto third = message->kind == "call" ? rest.find('\n') : std::string_view::npos;
        message->subject = std::string(rest.substr(0, third));
        if (third != std::string_view::npos)
            message->rest = std::string(rest.substr(third + 1));
    }
    g_bytes_unref(bytes);
    return message;
}

std::optional<InvokeBody> call_body(const std::string& arguments)
{
    if (arguments.starts_with('b')) {
        gsize size = 0;
        guchar* decoded = g_base64_decode(arguments.c_str() + 1, &size);
        std::vector<std::uint8_t> body(decoded, decoded + size);
        g_free(decoded);
        return InvokeBody(std::move(body));
    }
    if (!arguments.starts_with('j'))
        return std::nullopt;
    // JSON.stringify escapes a lone surrogate of a string; it reaches the binder, which names it.
    auto value = support::parse_json_keeping_surrogates(std::string_view(arguments).substr(1));
    if (!value)
        return std::nullopt;
    return InvokeBody(std::move(*value));
}

void reply_undefined(WebKitScriptMessageReply* reply, JSCValue* message)
{
    JSCValue* nothing = jsc_value_new_undefined(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, nothing);
    g_object_unref(nothing);
}

gboolean on_call_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto& window = *static_cast<NativeWindow*>(data);
    const auto posted = window.alive() ? read_message(message) : std::nullopt;
    if (!posted) {
        webkit_script_message_reply_return_error_message(reply, kMalformedCall);
        return TRUE;
    }
    const bool from_top_frame = support::secrets_equal(posted->token, window.call_token());

    if (posted->kind == "navigate") {
        if (from_top_frame && !window.app().is_local(posted->subject))
            window.app().report_external_navigation(window, posted->subject);
        reply_undefined(reply, message);
        return TRUE;
    }

    // The name comes as a JSON string literal: a lone surrogate in it reaches the gate whole.
    const auto command = support::read_json_string_keeping_surrogates(posted->subject);
    if (posted->kind != "call" || !command) {
        webkit_script_message_reply_return_error_message(reply, kMalformedCall);
        return TRUE;
    }
    page_called(window.webview());
    auto responder = std::make_shared<GtkCallResponder>(
        window.app().queue(), std::make_shared<PendingReply>(reply, jsc_value_get_context(message)));
    auto body = call_body(posted->rest);
    if (!body) {
        responder->reject(kArgumentsNotJson);
        return TRUE;
    }
    const char* uri = webkit_web_view_get_uri(window.webview());
    Invoke invoke;
    invoke.command = *command;
    invoke.body = std::move(*body);
    invoke.window = window.shared_from_this();
    invoke.webview_label = window.label();
    invoke.origin_url = uri ? uri : "";
    // Only the top frame's injected script knows the token; a message from any other frame is
    // not a call of the window's own page.
    invoke.from_main_frame = from_top_frame;
    invoke.responder = std::move(responder);
    window.app().route_call(std::move(invoke));
    return TRUE;
}

} // namespace

void install_call_channel(NativeWindow& window, WebKitUserContentManager* manager)
{
    const std::string source = channel_script(window);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    g_signal_connect(manager, "script-message-with-reply-received::kivo", G_CALLBACK(on_call_message), &window);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannelName, nullptr);
}

} // namespace kivo::window_shell::gtk
