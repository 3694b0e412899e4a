#pragma once

#include "support/content_range.h"
#include "support/result.h"
#include "window_shell/scheme.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _GHashTable;
struct _SoupServer;
struct _SoupServerMessage;

namespace kivo::window_shell::gtk {

class GtkApp;
class NativeWindow;

// The engine's media player reads only http(s), blob and data URLs. This HTTP endpoint on
// 127.0.0.1 lets media elements read the registered schemes with Range requests intact: a
// request for "<capability>/<scheme>/<authority><path>" is handed to that scheme's handler as
// "<scheme>://<authority><path>", as if the window's page had asked for it. Each window's page
// gets a capability of its own (32 random bytes), so the handler still sees the window's label.
// Main thread only.
class MediaBridge {
public:
    explicit MediaBridge(GtkApp& app);
    ~MediaBridge();
    MediaBridge(const MediaBridge&) = delete;
    MediaBridge& operator=(const MediaBridge&) = delete;

    // "http://127.0.0.1:<port>/<capability>/" for the window's page; opens the endpoint on first use.
    [[nodiscard]] Result<std::string> address_for(const std::shared_ptr<NativeWindow>& window);
    // Stops listening; later requests find nobody. address_for opens no new endpoint afterwards.
    void close();

    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    struct Grant {
        std::string capability;
        std::weak_ptr<NativeWindow> window;
    };

    [[nodiscard]] Status open();
    void handle(_SoupServerMessage* message, const char* path);
    [[nodiscard]] std::shared_ptr<NativeWindow> window_for(std::string_view capability);
    static void on_request(
        _SoupServer* server, _SoupServerMessage* message, const char* path, _GHashTable* query, void* data);

    GtkApp& m_app;
    _SoupServer* m_server = nullptr;
    std::uint16_t m_port = 0;
    std::string m_host; // "127.0.0.1:<port>", what the Host header must say
    std::vector<Grant> m_grants;
    bool m_closed = false;
};

// The most a scheme handler is asked for at once: the bridge streams a longer span to the player
// from successive requests of at most this many bytes, each judged by the handler like any other.
inline constexpr std::uint64_t kBridgeLongestAnswer = 8388608;

struct ByteSpan {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last; // none: to the end of the item
};

// A player's "bytes=N-" or "bytes=N-M" (M not below N); nothing for any other form.
[[nodiscard]] std::optional<ByteSpan> byte_span(std::string_view range);

using support::ContentRange;
using support::parse_content_range;

// The furthest start the bridge asks for in pieces: a piece from here on would end past the
// largest byte position there is.
inline constexpr std::uint64_t kBridgeLastPieceStart = UINT64_MAX - (kBridgeLongestAnswer - 1);

// The piece the bridge asks the handler for: from `first` (at most kBridgeLastPieceStart) to
// `last`, or the end of the item, and never more than kBridgeLongestAnswer bytes.
[[nodiscard]] std::string piece_range(std::uint64_t first, std::optional<std::uint64_t> last);

// What the bridge makes of one player request before any handler is asked.
struct BridgePlan {
    std::string capability; // the 64 characters that name the window's grant
    std::string scheme; // the registered scheme the path names
    SchemeRequest request; // as the scheme's handler sees it, the player's Range left out when pieced
    ByteSpan span; // what the pieces cover
    bool asked_range = false;
    bool pieces = false; // a GET of a plain span, answered piece by piece
};

// Judges a player's request: only GET and HEAD with the bridge's exact Host, a path of
// "/<capability>/<scheme>/<rest>", and the first Range kept aside. Nothing when refused. A GET
// with a plain span goes in pieces; any other Range, one starting past kBridgeLastPieceStart
// included, goes to the handler as it stands, to be judged there like any other.
[[nodiscard]] std::optional<BridgePlan> plan_bridge_request(std::string_view method, const char* host,
    std::string_view bridge_host, const char* path, const char* query, const HeaderList& headers);

} // namespace kivo::window_shell::gtk
