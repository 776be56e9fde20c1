// The desktopBridge transport: injected scripts, the script message handler with reply, the
// command gate and the replies.
#include "shell/bridge.hpp"

#include <atomic>
#include <exception>

#include "shell/core.hpp"
#include "shell/core_commands.hpp"
#include "shell/events.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/local_pages.hpp"
#include "shell/webkit.hpp"

namespace qmr::shell::bridge {
namespace {

constexpr char kViewIdKey[] = "qmr-bridge-view-id";
// The URI of the document the view shows now. The view's "uri" property already changes when a
// navigation starts, while the old document can still post messages: calls are judged by the
// committed document's URI instead.
constexpr char kCommittedUriKey[] = "qmr-bridge-committed-uri";

// The reply of one call. Answered once (later answers are ignored); from any thread, the
// answer hops to the main thread; a web view that is gone by then gets nothing.
class WebViewReply final : public InvokeReply, public std::enable_shared_from_this<WebViewReply> {
  public:
    WebViewReply(std::shared_ptr<MainThread> main, WebKitWebView* webview, JSCContext* js_context,
                 WebKitScriptMessageReply* reply)
        : js_context_(main, static_cast<JSCContext*>(g_object_ref(js_context))),
          reply_(main, webkit().webkit_script_message_reply_ref(reply)),
          main_(std::move(main)) {
        g_weak_ref_init(&webview_, webview);
    }

    ~WebViewReply() override { g_weak_ref_clear(&webview_); }

    void resolve(nlohmann::json value) override {
        if (answered_.exchange(true)) return;
        send(encode_resolve(value));
    }

    void reject(nlohmann::json error) override {
        if (answered_.exchange(true)) return;
        send(encode_reject(error));
    }

    // Keeps the members in the order the handler wrote them; only well-formed JSON is spliced,
    // so the envelope stays one JSON document.
    void resolve_json_text(std::string_view json_text) override {
        if (!nlohmann::json::accept(json_text)) {
            reject("invalid reply");
            return;
        }
        if (answered_.exchange(true)) return;
        send(encode_resolve_text(json_text));
    }

  private:
    struct UnrefReply {
        void operator()(WebKitScriptMessageReply* reply) const {
            webkit().webkit_script_message_reply_unref(reply);
        }
    };

    void send(std::string envelope) {
        // Once the loop has ended the page has gone with it: the reply is dropped.
        (void)main_->run_or_post(
            [self = shared_from_this(), envelope = std::move(envelope)](OnMain on_main) {
                GObjectPtr<WebKitWebView> webview(
                    static_cast<WebKitWebView*>(g_weak_ref_get(&self->webview_)));
                if (!webview) return;  // the page is gone: the reply is dropped
                const WebKitApi& wk = webkit();
                GObjectPtr<JSCValue> value(
                    wk.jsc_value_new_string(self->js_context_.get(on_main), envelope.c_str()));
                wk.webkit_script_message_reply_return_value(self->reply_.get(on_main), value.get());
            });
    }

    // WebKit and JSC objects are released on the main thread only; the reply before its
    // context (members go in reverse order).
    MainOwned<JSCContext, FreeWith<g_object_unref>> js_context_;
    MainOwned<WebKitScriptMessageReply, UnrefReply> reply_;
    std::shared_ptr<MainThread> main_;
    std::atomic<bool> answered_{false};
    GWeakRef webview_;  // like BridgeLink::webview, read once the view is in its window
};

// What the message handler knows of its web view. Owned by the signal connection.
struct BridgeLink {
    std::weak_ptr<AppCore> core;
    // Read only for the view's messages, so once it is in its window and no longer floating: a
    // handle adopting what g_weak_ref_get returns cannot take the view's floating reference.
    GWeakRef webview;
    std::string label;
    // Proves a message comes from the top frame's bridge script. Without one (the system had no
    // random bytes to give) no message can be trusted, and every call fails with the reason.
    Result<std::string> key;
    std::string head;  // how the bridge script starts every message: the key first
    std::uint64_t view = 0;
};

void delete_link_cb(gpointer data, GClosure*) noexcept {
    auto* link = static_cast<BridgeLink*>(data);
    g_weak_ref_clear(&link->webview);
    delete link;
}

context::CallOrigin origin_of_view(WebKitWebView* webview) {
    const char* uri =
        static_cast<const char*>(g_object_get_data(G_OBJECT(webview), kCommittedUriKey));
    std::optional<url::Url> page = uri ? url::parse(uri) : std::nullopt;
    if (!page) {
        url::Url blank;
        blank.scheme = "about";
        blank.path = std::string("blank");
        return context::RemoteOrigin{std::move(blank)};
    }
    return call_origin_of(*page);
}

void route_call(const std::shared_ptr<AppCore>& core, const BridgeLink& link,
                WebKitWebView* webview, const std::shared_ptr<InvokeReply>& reply,
                std::string_view text) {
    auto message = parse_message(text);
    if (!message || message->key != *link.key) {
        reply->reject(std::string(kInvalidMessageText));
        return;
    }
    // The origin and window are the delivering web view's, never anything in the message.
    context::CallOrigin origin = origin_of_view(webview);
    Result<void> decision = fail("Command " + message->command + " not allowed by ACL");
    if (const auto& authority = core->context().access_authority)
        decision = authority->decide(message->command, link.label, link.label, origin);
    if (!decision) {
        reply->reject(decision.error());
        return;
    }

    Invoke call{std::move(message->command),
                std::move(message->payload),
                link.label,
                link.label,
                core->handle(),
                reply};
    bool known = false;
    if (call.command.starts_with("plugin:"))
        known = core_commands::handle(core, core_commands::Caller{link.view, link.label}, call);
    else if (const auto& handler = core->handlers().command)
        known = handler(call);
    if (!known) reply->reject(context::command_not_found_text(call.command));
}

// Whether a posted string can be within the message bound, judged by its length alone, before
// any of it is converted: the page may post a string of any size. Its length counts UTF-16 code
// units, each of which takes at least one byte of UTF-8, so one over the bound is over it.
bool may_be_within_bound(JSCValue* text) {
    const WebKitApi& wk = webkit();
    GObjectPtr<JSCValue> length(wk.jsc_value_object_get_property(text, "length"));
    return length && wk.jsc_value_is_number(length.get()) &&
           wk.jsc_value_to_double(length.get()) <= static_cast<double>(kMaxMessageBytes);
}

// Whether a posted string starts as the bridge script starts each of its messages, with the
// view's key. Only that script can post such a string, and it bounds the calls it has not had
// answered; anything else is refused from this short head, before the rest is copied or read.
bool starts_with_head(JSCValue* text, const std::string& head) {
    const WebKitApi& wk = webkit();
    JSCContext* context = wk.jsc_value_get_context(text);
    GObjectPtr<JSCValue> start(wk.jsc_value_new_number(context, 0));
    GObjectPtr<JSCValue> end(wk.jsc_value_new_number(context, static_cast<double>(head.size())));
    JSCValue* range[] = {start.get(), end.get()};
    GObjectPtr<JSCValue> part(wk.jsc_value_object_invoke_methodv(text, "slice", 2, range));
    if (!part || !wk.jsc_value_is_string(part.get())) return false;
    GCharPtr part_text(wk.jsc_value_to_string(part.get()));
    if (!part_text) return false;
    // Compared whole wherever it differs, so the time a refusal takes tells nothing of the key.
    std::string_view got(part_text.get());
    if (got.size() != head.size()) return false;
    unsigned char differs = 0;
    for (std::size_t i = 0; i < head.size(); ++i)
        differs |= static_cast<unsigned char>(got[i] ^ head[i]);
    return differs == 0;
}

gboolean message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply,
                    gpointer data) noexcept {
    auto* link = static_cast<BridgeLink*>(data);
    const WebKitApi& wk = webkit();
    auto core = link->core.lock();
    GObjectPtr<WebKitWebView> webview(static_cast<WebKitWebView*>(g_weak_ref_get(&link->webview)));
    if (!core || !webview) {
        wk.webkit_script_message_reply_return_error_message(raw_reply,
                                                            "The application is closing");
        return TRUE;
    }
    auto reply = std::make_shared<WebViewReply>(core->main_shared(), webview.get(),
                                                wk.jsc_value_get_context(value), raw_reply);
    try {
        // Untrusted page input, from any frame.
        if (!link->key) {
            reply->reject(link->key.error());
        } else if (!wk.jsc_value_is_string(value) || !may_be_within_bound(value) ||
                   !starts_with_head(value, link->head)) {
            reply->reject(std::string(kInvalidMessageText));
        } else {
            GCharPtr text(wk.jsc_value_to_string(value));
            route_call(core, *link, webview.get(), reply, text ? text.get() : "");
        }
    } catch (const std::exception& e) {
        reply->reject(std::string(e.what()));
    } catch (...) {
        reply->reject("internal error");
    }
    return TRUE;
}

struct ViewForget {
    std::weak_ptr<AppCore> core;
    std::uint64_t view = 0;
};

// A new document in the view: its page listeners went away with the old one, and its calls are
// judged by its own URI from now on.
void load_changed_cb(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) noexcept {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    g_object_set_data_full(G_OBJECT(webview), kCommittedUriKey,
                           g_strdup(webkit().webkit_web_view_get_uri(webview)), g_free);
    auto* forget = static_cast<ViewForget*>(data);
    if (auto core = forget->core.lock()) core->events().forget_view(forget->view);
}

void view_gone_cb(gpointer data, GObject*) noexcept {
    auto* forget = static_cast<ViewForget*>(data);
    if (auto core = forget->core.lock()) core->events().forget_view(forget->view);
    delete forget;
}

void delete_forget_cb(gpointer data, GClosure*) noexcept {
    delete static_cast<ViewForget*>(data);
}

Result<std::string> random_key() {
    auto a = local_pages::random_nonce();
    if (!a) return fail(std::move(a.error()));
    auto b = local_pages::random_nonce();
    if (!b) return fail(std::move(b.error()));
    char text[33];
    g_snprintf(text, sizeof text, "%016" G_GINT64_MODIFIER "x%016" G_GINT64_MODIFIER "x",
               static_cast<guint64>(*a), static_cast<guint64>(*b));
    return text;
}

void add_script(WebKitUserContentManager* manager, const std::string& source) {
    const WebKitApi& wk = webkit();
    std::unique_ptr<WebKitUserScript, WebKitFree<&WebKitApi::webkit_user_script_unref>> script(
        wk.webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    wk.webkit_user_content_manager_add_script(manager, script.get());
}

}  // namespace

std::uint64_t view_id(WebKitWebView* webview) {
    auto* id = static_cast<std::uint64_t*>(g_object_get_data(G_OBJECT(webview), kViewIdKey));
    return id ? *id : 0;
}

void attach(WebKitUserContentManager* content_manager, WebKitWebView* webview,
            const std::shared_ptr<AppCore>& core, const std::string& window_label) {
    static std::atomic<std::uint64_t> next_view{1};
    std::uint64_t view = next_view++;
    g_object_set_data_full(G_OBJECT(webview), kViewIdKey, new std::uint64_t(view),
                           [](gpointer p) { delete static_cast<std::uint64_t*>(p); });

    auto* link = new BridgeLink{core, {}, window_label, random_key(), {}, view};
    if (link->key) link->head = "{\"key\":\"" + *link->key + "\"";
    g_weak_ref_init(&link->webview, webview);

    // The shell's own script first: it hands the view's key to the bridge script, which takes
    // it out of sight before any page script runs. Frames of other origins never see it.
    nlohmann::json key = link->key.value_or("");
    add_script(content_manager, "Object.defineProperty(window, '__qmrBridgeKey', {value: " +
                                    key.dump() + ", configurable: true});");
    if (const auto& scripts = core->context().injected_scripts)
        for (std::string_view script : *scripts) add_script(content_manager, std::string(script));

    const std::string handler(kHandlerName);
    webkit().webkit_user_content_manager_register_script_message_handler_with_reply(
        content_manager, handler.c_str(), nullptr);
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect_data(content_manager, signal.c_str(), G_CALLBACK(message_cb), link,
                          delete_link_cb, GConnectFlags(0));

    g_signal_connect_data(webview, "load-changed", G_CALLBACK(load_changed_cb),
                          new ViewForget{core, view}, delete_forget_cb, GConnectFlags(0));
    g_object_weak_ref(G_OBJECT(webview), view_gone_cb, new ViewForget{core, view});
}

}  // namespace qmr::shell::bridge
