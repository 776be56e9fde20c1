#pragma once
// The desktopBridge transport: the message a page posts, the reply it gets back, attaching the
// bridge to a web view, and the view's id that its page listeners are kept under.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "context/access.hpp"
#include "shell/bridge_reader.hpp"
#include "shell/invoke.hpp"
#include "url/url.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace qmr::shell {
class AppCore;
}

namespace qmr::shell::bridge {

// The script message handler's name (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kHandlerName = "qmrBridge";

// One call as the page's bridge script posts it, the key being the view's bridge key (the
// text's form and bounds: bridge_reader.hpp).
struct Message {
    std::string key;
    std::string command;
    std::variant<nlohmann::json, Bytes> payload;
};
inline constexpr std::string_view kInvalidMessageText = "Invalid bridge message";
// The message, or kInvalidMessageText for any other text and for text over the reader's bounds.
Result<Message> parse_message(std::string_view text);

// What goes back to the page's promise: {"ok": value} or {"err": error}, as JSON text.
std::string encode_resolve(const nlohmann::json& value);
// The same envelope around a value already written as (well-formed) JSON text.
std::string encode_resolve_text(std::string_view json_text);
std::string encode_reject(const nlohmann::json& error);

// The caller's origin from the URL of the page that delivered the call (never from the
// message): local when it is on the local pages' origin, else remote with the page's scheme,
// host and port and the path "/".
context::CallOrigin call_origin_of(const url::Url& page_url);

// For every new web view, before it loads anything (main thread): the injected scripts at
// document start in the top frame, and the message handler carrying calls through the gate.
void attach(WebKitUserContentManager* content_manager, WebKitWebView* webview,
            const std::shared_ptr<AppCore>& core, const std::string& window_label);

// The bridge's id of a web view it was attached to (0 for any other view): the page listeners
// of the view's document are kept under it (EventBus).
std::uint64_t view_id(WebKitWebView* webview);

}  // namespace qmr::shell::bridge
