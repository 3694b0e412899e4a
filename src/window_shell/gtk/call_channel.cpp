#include "support/secret.h"
#include "support/utf8.h"
#include "window_shell/call_arguments.h"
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
constexpr const char* kNotAnswered = "command was not answered";
const std::string kMessageTooLarge
    = "the call message exceeds the limit of " + std::to_string(kCallMessageMaxBytes) + " bytes";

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
// object would cost one a member. The parts are views into the message's bytes.
struct ChannelMessage {
    std::string_view kind;
    std::string_view token;
    std::string_view subject; // the command's literal, or the address
    std::string_view rest; // the arguments of a call
};

// The bytes of a posted text, held while its parts are read.
class MessageBytes {
public:
    explicit MessageBytes(JSCValue* value)
        // As bytes, so that a NUL inside the text cannot cut it short.
        : m_bytes(jsc_value_is_string(value) ? jsc_value_to_string_as_bytes(value) : nullptr)
    {
    }
    ~MessageBytes()
    {
        if (m_bytes)
            g_bytes_unref(m_bytes);
    }
    MessageBytes(const MessageBytes&) = delete;
    MessageBytes& operator=(const MessageBytes&) = delete;

    [[nodiscard]] bool is_text() const { return m_bytes != nullptr; }
    [[nodiscard]] std::string_view text() const
    {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(m_bytes, &size));
        return { data ? data : "", size };
    }

private:
    GBytes* m_bytes;
};

std::optional<ChannelMessage> read_message(std::string_view text)
{
    const auto first = text.find('\n');
    const auto second = first == std::string_view::npos ? first : text.find('\n', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    ChannelMessage message { text.substr(0, first), text.substr(first + 1, second - first - 1), {}, {} };
    const auto rest = text.substr(second + 1);
    const auto third = message.kind == "call" ? rest.find('\n') : std::string_view::npos;
    message.subject = rest.substr(0, third);
    if (third != std::string_view::npos)
        message.rest = rest.substr(third + 1);
    return message;
}

Result<InvokeBody> call_body(std::string_view command, std::string_view arguments)
{
    if (arguments.starts_with('b')) {
        // g_base64_decode wants a terminated text.
        const std::string encoded(arguments.substr(1));
        gsize size = 0;
        guchar* decoded = g_base64_decode(encoded.c_str(), &size);
        std::vector<std::uint8_t> body(decoded, decoded + size);
        g_free(decoded);
        return InvokeBody(std::move(body));
    }
    if (!arguments.starts_with('j'))
        return fail(kArgumentsNotJson);
    KIVO_ASSIGN_OR_RETURN(auto value, decode_call_arguments(command, arguments.substr(1)));
    return InvokeBody(std::move(value));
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
    const MessageBytes bytes(message);
    if (!window.alive() || !bytes.is_text()) {
        webkit_script_message_reply_return_error_message(reply, kMalformedCall);
        return TRUE;
    }
    // Nothing of a message over the limit is read, not even its lines.
    if (bytes.text().size() > kCallMessageMaxBytes) {
        webkit_script_message_reply_return_error_message(reply, kMessageTooLarge.c_str());
        return TRUE;
    }
    const auto posted = read_message(bytes.text());
    if (!posted) {
        webkit_script_message_reply_return_error_message(reply, kMalformedCall);
        return TRUE;
    }
    const bool from_top_frame = support::secrets_equal(posted->token, window.call_token());

    if (posted->kind == "navigate") {
        const std::string address(posted->subject);
        if (from_top_frame && !window.app().is_local(address))
            window.app().report_external_navigation(window, address);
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
    // A call without the token is refused by the gate whatever it carries: its arguments are not read.
    InvokeBody body = nlohmann::json::object();
    if (from_top_frame) {
        auto decoded = call_body(*command, posted->rest);
        if (!decoded) {
            responder->reject(std::move(decoded.error()));
            return TRUE;
        }
        body = std::move(*decoded);
    }
    const char* uri = webkit_web_view_get_uri(window.webview());
    Invoke invoke;
    invoke.command = *command;
    invoke.body = std::move(body);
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
