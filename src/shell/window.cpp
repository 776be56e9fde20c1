// Windows by label: creation from a description, the window operations, close requests and the
// other window events, and each web view's navigation, new-window and download decisions, its
// loads (the navigation held while a page goes up, the failure page, the tries of a page that
// could not be reached) and context menu.
#include "shell/window.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/context_menu.hpp"
#include "shell/core.hpp"
#include "shell/failure_page.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/local_pages.hpp"
#include "shell/webkit.hpp"

namespace qmr::shell {

namespace {

constexpr const char* kWindowNotFound = "window not found";

// Carried by every signal connection: the application and the window's label, never a strong
// reference, so a signal arriving while the application goes away finds nothing and returns.
struct WindowLink {
    std::weak_ptr<AppCore> core;
    std::string label;
};

void free_link(gpointer data, GClosure*) noexcept {
    delete static_cast<WindowLink*>(data);
}

template <class Callback>
void connect(gpointer instance, const char* signal, Callback callback,
             const std::shared_ptr<AppCore>& core, const std::string& label) {
    g_signal_connect_data(instance, signal, G_CALLBACK(callback), new WindowLink{core, label},
                          free_link, GConnectFlags(0));
}

void dispatch_event(const std::shared_ptr<AppCore>& core, const std::string& label,
                    WindowEvent& event) {
    Window window(core, label);
    for (const auto& handler : core->handlers().window_events) {
        try {
            handler(window, event);
        } catch (...) {
            // A handler's failure must not reach GTK; the other handlers still run.
        }
    }
}

void dispatch_kind(const std::shared_ptr<AppCore>& core, const std::string& label,
                   WindowEventKind kind) {
    WindowEvent event(kind);
    dispatch_event(core, label, event);
}

// Ask the handlers, then destroy the window unless one of them refused.
void request_close(OnMain on_main, const std::shared_ptr<AppCore>& core, const std::string& label) {
    if (!core->windows().find(on_main, label)) return;
    WindowEvent event(WindowEventKind::close_requested);
    dispatch_event(core, label, event);
    if (event.close_prevented()) return;
    if (auto* record = core->windows().find(on_main, label)) gtk_widget_destroy(record->window);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    auto* link = static_cast<WindowLink*>(data);
    auto core = link->core.lock();
    if (!core) return FALSE;
    request_close(core->main().assert_here(), core, link->label);
    return TRUE;  // the close is ours to carry out (or not)
}

void on_destroy(GtkWidget* widget, gpointer data) noexcept {
    auto* link = static_cast<WindowLink*>(data);
    auto core = link->core.lock();
    if (!core) return;
    const OnMain on_main = core->main().assert_here();
    const std::optional<bool> last = core->windows().remove(on_main, link->label, widget);
    if (!last) return;  // the label's window is another one
    if (core->main().shutting_down()) return;
    dispatch_kind(core, link->label, WindowEventKind::destroyed);
    // A hidden window still exists; only when none is left does the application end.
    if (*last) core->main().request_exit(on_main, 0);
}

void on_visible_changed(GObject* object, GParamSpec*, gpointer data) noexcept {
    auto* link = static_cast<WindowLink*>(data);
    auto core = link->core.lock();
    if (!core) return;
    bool visible = gtk_widget_get_visible(GTK_WIDGET(object));
    core->windows().update_facts(core->main().assert_here(), link->label,
                                 [&](WindowFacts& facts) { facts.visible = visible; });
}

void on_uri_changed(WebKitWebView* webview, GParamSpec*, gpointer data) noexcept {
    auto* link = static_cast<WindowLink*>(data);
    auto core = link->core.lock();
    if (!core) return;
    const char* uri = webkit().webkit_web_view_get_uri(webview);
    std::string text = uri ? uri : "";
    core->windows().update_facts(core->main().assert_here(), link->label,
                                 [&](WindowFacts& facts) { facts.uri = text; });
}

// --- loads: the held navigation, the failure page, trying an unreachable page again ---------

// Long past the moment where the engine can still end the process it starts for a view's first
// page, and a short wait for a failure page.
constexpr auto kHoldBound = std::chrono::seconds(5);
// A host that takes longer to accept a connection is not reachable yet.
constexpr guint kConnectTimeoutSeconds = 10;

// Main thread: fn runs once, after `wait`, unless the source is let go of first.
AttachedSource call_later(std::chrono::milliseconds wait, std::function<void()> fn) {
    GSource* source = g_timeout_source_new(guint(wait.count()));
    g_source_set_callback(
        source,
        [](gpointer data) noexcept -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                // Nothing may reach GLib.
            }
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, g_main_context_default());
    return AttachedSource(source);
}

// Every load the shell asks of a web view goes through here.
void load(WindowRecord& record, const std::string& uri) {
    record.load_asked = true;
    webkit().webkit_web_view_load_uri(record.webview, uri.c_str());
}

// The navigation that waited, if any, starts now; later ones start at once.
void release_held_navigation(WindowRecord& record) {
    record.holding = false;
    record.hold_bound.reset();
    if (auto uri = std::exchange(record.waiting_uri, std::nullopt)) load(record, *uri);
}

// Navigations asked from now on wait (Window::navigate) until the page going up commits or its
// load ends, or at the latest until the bound: then they go ahead and replace whatever still
// loads, as a user's click would.
void hold_navigations(const std::shared_ptr<AppCore>& core, const std::string& label,
                      WindowRecord& record) {
    record.holding = true;
    std::weak_ptr<AppCore> weak = core;
    record.hold_bound = call_later(kHoldBound, [weak, label] {
        auto core = weak.lock();
        if (!core) return;
        if (auto* record = core->windows().find(core->main().assert_here(), label))
            release_held_navigation(*record);
    });
}

WindowRecord* record_of(const WindowLink* link, std::shared_ptr<AppCore>& core) {
    core = link->core.lock();
    return core ? core->windows().find(core->main().assert_here(), link->label) : nullptr;
}

// Whether the window still shows the failure page of `uri`, with no other load under way.
bool shows_failure_of(const WindowRecord& record, const std::string& uri) {
    const WebKitApi& wk = webkit();
    const char* current = wk.webkit_web_view_get_uri(record.webview);
    return record.failed && record.failed->uri == uri && !record.failure_page_going_up &&
           !wk.webkit_web_view_is_loading(record.webview) && current && uri == current;
}

void try_again(OnMain on_main, const std::shared_ptr<AppCore>& core, const std::string& label);

void schedule_next_try(const std::shared_ptr<AppCore>& core, const std::string& label,
                       WindowRecord& record) {
    std::weak_ptr<AppCore> weak = core;
    record.failed->next_try =
        call_later(reload_wait(*record.reload_unreachable, record.failed->failures), [weak, label] {
            if (auto core = weak.lock()) try_again(core->main().assert_here(), core, label);
        });
}

struct ConnectLink {
    WindowLink window;
    std::string uri;
    GCancellable* cancellable;  // which try this is
};

// The try's connection to the page's host: made, the page is loaded again; else the next try
// waits longer.
void on_connected(GObject* client, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<ConnectLink> link(static_cast<ConnectLink*>(data));
    GErrorPtr error;
    GObjectPtr<GSocketConnection> connection(
        g_socket_client_connect_to_uri_finish(G_SOCKET_CLIENT(client), result, out(error)));
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    std::shared_ptr<AppCore> core;
    WindowRecord* record = record_of(&link->window, core);
    if (!record || !record->failed || record->failed->connecting.get() != link->cancellable) return;
    record->failed->connecting.reset();
    if (!connection) {
        ++record->failed->failures;
        schedule_next_try(core, link->window.label, *record);
        return;
    }
    connection.reset();  // the page's own load makes its own
    if (shows_failure_of(*record, link->uri))
        load(*record, link->uri);
    else
        record->failed.reset();
}

// A try of a page that could not be reached (its wait is over, or the network has changed): once
// its host accepts a connection, the page is loaded again. Only while the window still shows that
// page's failure; after any other navigation, the tries end.
void try_again(OnMain on_main, const std::shared_ptr<AppCore>& core, const std::string& label) {
    auto* record = core->windows().find(on_main, label);
    if (!record || !record->failed || record->failed->connecting) return;
    FailedPage& failed = *record->failed;
    failed.next_try.reset();
    const auto target = url::parse(failed.uri);
    const auto port = target ? target->port_or_default() : std::nullopt;
    if (!port || !shows_failure_of(*record, failed.uri)) {
        record->failed.reset();
        return;
    }
    GCancellable* cancellable = g_cancellable_new();
    failed.connecting.reset(cancellable);
    GObjectPtr<GSocketClient> client(g_socket_client_new());
    g_socket_client_set_timeout(client.get(), kConnectTimeoutSeconds);
    g_socket_client_connect_to_uri_async(client.get(), failed.uri.c_str(), *port, cancellable,
                                         on_connected,
                                         new ConnectLink{{core, label}, failed.uri, cancellable});
}

// After a change that leaves the network up, every page waiting for its next try has it now.
void on_network_available(const std::weak_ptr<AppCore>& weak) {
    auto core = weak.lock();
    if (!core) return;
    const OnMain on_main = core->main().assert_here();
    std::vector<std::string> waiting;
    core->windows().for_each(on_main, [&](const std::string& label, WindowRecord& record) {
        if (record.failed && record.failed->next_try) waiting.push_back(label);
    });
    for (const auto& label : waiting) try_again(on_main, core, label);
}

// The errors after which the engine shows no page, so nothing commits.
bool ends_without_page(const GError* error) {
    const WebKitApi& wk = webkit();
    return !error ||
           (error->domain == wk.webkit_network_error_quark() &&
            error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
           (error->domain == wk.webkit_policy_error_quark() &&
            error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
           (error->domain == wk.webkit_plugin_error_quark() &&
            error->code == WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

// No connection to the page's host: no network, a name that does not resolve, a connection
// refused, reset or timed out, or one that something in the way (a captive portal) broke.
// A page the host refuses (an HTTP error) is a page, not a failure.
bool could_not_reach(const GError* error) {
    const WebKitApi& wk = webkit();
    if (error->domain == G_RESOLVER_ERROR || error->domain == G_TLS_ERROR) return true;
    if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_CANCELLED;
    return error->domain == wk.webkit_network_error_quark() &&
           (error->code == WEBKIT_NETWORK_ERROR_TRANSPORT ||
            error->code == WEBKIT_NETWORK_ERROR_FAILED);
}

bool reloads(const WindowRecord& record, const std::string& uri) {
    if (!record.reload_unreachable || !record.reload_unreachable->pages) return false;
    const auto target = url::parse(uri);
    try {
        return target && record.reload_unreachable->pages(*target);
    } catch (...) {
        return false;
    }
}

// The window's failure page goes up in place of the engine's, for the failed page's URI (so the
// document has the origin and the bridge the engine's own page would have had).
void show_failure(const std::shared_ptr<AppCore>& core, const std::string& label,
                  WindowRecord& record, LoadFailure failure) {
    const unsigned failures =
        record.failed && record.failed->uri == failure.uri ? record.failed->failures + 1 : 1;
    record.failed.emplace();
    FailedPage& failed = *record.failed;
    failed.uri = failure.uri;
    failed.failures = failures;
    failed.reload = failure.unreachable && reloads(record, failure.uri);
    hold_navigations(core, label, record);
    record.failure_page_going_up = true;
    webkit().webkit_web_view_load_alternate_html(
        record.webview, failure_page_html(failure, record.background).c_str(), failure.uri.c_str(),
        nullptr);
    if (!failed.reload) return;
    schedule_next_try(core, label, record);
    std::weak_ptr<AppCore> weak = core;
    core->web().watch_network(core->main().assert_here(), [weak] { on_network_available(weak); });
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    std::shared_ptr<AppCore> core;
    auto* link = static_cast<WindowLink*>(data);
    WindowRecord* record = record_of(link, core);
    if (!record) return;
    if (event == WEBKIT_LOAD_STARTED) {
        record->load_asked = false;
        // The first load's bound counts from its start: the engine sets up the page's process
        // before that.
        if (!std::exchange(record->first_load_started, true) && record->holding)
            hold_navigations(core, link->label, *record);
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A page other than the failure page has come: the failed one is not tried again.
    if (!std::exchange(record->failure_page_going_up, false)) record->failed.reset();
    release_held_navigation(*record);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) noexcept {
    std::shared_ptr<AppCore> core;
    auto* link = static_cast<WindowLink*>(data);
    WindowRecord* record = record_of(link, core);
    if (!record) return FALSE;
    if (ends_without_page(error)) {
        record->failure_page_going_up = false;
        release_held_navigation(*record);
        return FALSE;
    }
    // A load asked since the failed one started is on its way: a failure page now would replace
    // it (the engine's own as well).
    if (record->load_asked) return TRUE;
    show_failure(core, link->label, *record,
                 {failing_uri ? failing_uri : "", error->message ? error->message : "",
                  could_not_reach(error)});
    return TRUE;  // the engine's own error page is not shown
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                               gpointer data) noexcept {
    std::shared_ptr<AppCore> core;
    if (WindowRecord* record = record_of(static_cast<WindowLink*>(data), core)) {
        record->failure_page_going_up = false;
        release_held_navigation(*record);
    }
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    auto* link = static_cast<WindowLink*>(data);
    if (auto core = link->core.lock()) dispatch_kind(core, link->label, WindowEventKind::focused);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    auto* link = static_cast<WindowLink*>(data);
    if (auto core = link->core.lock()) dispatch_kind(core, link->label, WindowEventKind::unfocused);
    return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) noexcept {
    auto* link = static_cast<WindowLink*>(data);
    auto core = link->core.lock();
    if (!core) return FALSE;
    auto* record = core->windows().find(core->main().assert_here(), link->label);
    if (!record) return FALSE;
    bool resized = event->width != record->last_width || event->height != record->last_height;
    bool moved = event->x != record->last_x || event->y != record->last_y;
    record->last_width = event->width;
    record->last_height = event->height;
    record->last_x = event->x;
    record->last_y = event->y;
    if (resized) dispatch_kind(core, link->label, WindowEventKind::resized);
    if (moved) dispatch_kind(core, link->label, WindowEventKind::moved);
    return FALSE;
}

// The page asks to go somewhere: the window's filter decides every navigation of its web view;
// new windows and downloads never happen.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) noexcept {
    auto* link = static_cast<WindowLink*>(data);
    const WebKitApi& wk = webkit();
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto core = link->core.lock();
            if (!core) return FALSE;
            auto* record = core->windows().find(core->main().assert_here(), link->label);
            if (!record || !record->navigation_filter) return FALSE;
            auto filter = record->navigation_filter;
            WebKitNavigationAction* action =
                wk.webkit_navigation_policy_decision_get_navigation_action(
                    G_TYPE_CHECK_INSTANCE_CAST(decision,
                                               wk.webkit_navigation_policy_decision_get_type(),
                                               WebKitNavigationPolicyDecision));
            const char* uri =
                wk.webkit_uri_request_get_uri(wk.webkit_navigation_action_get_request(action));
            // The target comes from the page: a URL that does not parse is refused.
            auto target = url::parse(uri ? uri : "");
            bool allowed = false;
            try {
                allowed = target && filter(*target);
            } catch (...) {
                allowed = false;
            }
            if (allowed) return FALSE;
            wk.webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            wk.webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            if (!wk.webkit_response_policy_decision_is_mime_type_supported(
                    G_TYPE_CHECK_INSTANCE_CAST(decision,
                                               wk.webkit_response_policy_decision_get_type(),
                                               WebKitResponsePolicyDecision))) {
                wk.webkit_policy_decision_ignore(decision);  // would be a download
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

// The page's context menu: the entries whose action cannot happen in this window go; with
// nothing left, no menu is shown.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) noexcept {
    auto* link = static_cast<WindowLink*>(data);
    auto core = link->core.lock();
    if (!core) return FALSE;
    auto* record = core->windows().find(core->main().assert_here(), link->label);
    if (!record) return FALSE;
    const WebKitApi& wk = webkit();
    std::vector<WebKitContextMenuItem*> items;
    std::vector<ContextMenuEntry> entries;
    for (guint i = 0, n = wk.webkit_context_menu_get_n_items(menu); i < n; ++i) {
        WebKitContextMenuItem* item = wk.webkit_context_menu_get_item_at_position(menu, i);
        items.push_back(item);
        entries.push_back({wk.webkit_context_menu_item_get_stock_action(item),
                           wk.webkit_context_menu_item_is_separator(item) != FALSE});
    }
    const std::vector<bool> kept = context_menu_kept(entries, record->page_navigation_menu);
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!kept[i]) wk.webkit_context_menu_remove(menu, items[i]);
    return wk.webkit_context_menu_get_n_items(menu) == 0;
}

// "0.502" for 128: CSS wants a fraction, and printf's decimal point follows the locale.
std::string alpha_text(std::uint8_t alpha) {
    int thousandths = (alpha * 1000 + 127) / 255;
    if (thousandths >= 1000) return "1";
    std::string digits = std::to_string(thousandths);
    return "0." + std::string(3 - digits.size(), '0') + digits;
}

void paint_window_background(GtkWidget* window, const Color& color) {
    std::string css = "window { background-color: rgba(" + std::to_string(color.r) + "," +
                      std::to_string(color.g) + "," + std::to_string(color.b) + "," +
                      alpha_text(color.a) + "); }";
    GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void set_icon(GtkWindow* window, const context::Image& icon) {
    std::size_t bytes = std::size_t(icon.width) * icon.height * 4;
    if (icon.width == 0 || icon.height == 0 || icon.pixels.size() < bytes) return;
    GBytesPtr data(g_bytes_new(icon.pixels.data(), bytes));
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(data.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                           int(icon.width), int(icon.height),
                                                           int(icon.width * 4)));
    gtk_window_set_icon(window, pixbuf.get());
}

// Switches off, for this view only (every web view has a settings object of its own), the
// WebKit features that slow down or suspend a page while its view is hidden. They are looked up
// by identifier at run time: a WebKit that lacks one simply has nothing to switch.
void keep_running_when_hidden([[maybe_unused]] WebKitWebView* webview) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
    constexpr std::string_view kHiddenPageThrottling[] = {
        "HiddenPageDOMTimerThrottling",
        "HiddenPageDOMTimerThrottlingAutoIncreases",
        "HiddenPageCSSAnimationSuspension",
        "PageVisibilityBasedProcessSuppression",
    };
    const WebKitApi& wk = webkit();
    WebKitSettings* settings = wk.webkit_web_view_get_settings(webview);
    std::unique_ptr<WebKitFeatureList, WebKitFree<&WebKitApi::webkit_feature_list_unref>> features(
        wk.webkit_settings_get_all_features());
    for (gsize i = 0; i < wk.webkit_feature_list_get_length(features.get()); ++i) {
        WebKitFeature* feature = wk.webkit_feature_list_get(features.get(), i);
        const char* id = wk.webkit_feature_get_identifier(feature);
        for (std::string_view wanted : kHiddenPageThrottling)
            if (id && id == wanted)
                wk.webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
#endif
}

std::string page_uri(const Page& page) {
    if (const auto* remote = std::get_if<RemotePage>(&page)) return remote->url.href();
    return local_pages::local_page_url(std::get<LocalPage>(page).path);
}

// The label is already reserved.
void build_window(OnMain on_main, const std::shared_ptr<AppCore>& core, WindowConfig config) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window);
    gtk_window_set_title(gtk_window, config.title.c_str());

    const WebKitApi& wk = webkit();
    WebKitWebContext* web_context = core->web().context(on_main, core);
    // Ours until the end of this function; the web view holds its own reference.
    GObjectPtr<WebKitUserContentManager> content_manager(wk.webkit_user_content_manager_new());
    auto* webview = static_cast<WebKitWebView*>(
        g_object_new(wk.webkit_web_view_get_type(), "web-context", web_context,
                     "user-content-manager", content_manager.get(), nullptr));
    gtk_widget_set_name(GTK_WIDGET(webview), config.label.c_str());

    if (config.inner_size) {
        gtk_window_set_default_size(gtk_window, config.inner_size->width,
                                    config.inner_size->height);
        // A window that cannot be resized takes the size its content asks for.
        if (!config.resizable)
            gtk_widget_set_size_request(GTK_WIDGET(webview), config.inner_size->width,
                                        config.inner_size->height);
    }
    if (config.min_inner_size) {
        GdkGeometry geometry{};
        geometry.min_width = config.min_inner_size->width;
        geometry.min_height = config.min_inner_size->height;
        gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(gtk_window, config.resizable);
    if (config.centered) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    if (config.background_color) {
        const Color& c = *config.background_color;
        paint_window_background(window, c);
        GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        wk.webkit_web_view_set_background_color(webview, &rgba);
    }
    if (!config.background_throttling) keep_running_when_hidden(webview);
    if (const auto& icon = core->context().window_icon) set_icon(gtk_window, *icon);

    WindowRecord record;
    record.window = window;
    record.webview = webview;
    record.navigation_filter = std::move(config.navigation_filter);
    record.page_navigation_menu = config.page_navigation_menu;
    record.background = config.background_color;
    record.reload_unreachable = std::move(config.reload_unreachable);
    core->windows().add(on_main, config.label, std::move(record));

    const std::string& label = config.label;
    connect(window, "delete-event", on_delete_event, core, label);
    connect(window, "destroy", on_destroy, core, label);
    connect(window, "notify::visible", on_visible_changed, core, label);
    connect(window, "focus-in-event", on_focus_in, core, label);
    connect(window, "focus-out-event", on_focus_out, core, label);
    connect(window, "configure-event", on_configure, core, label);
    connect(webview, "decide-policy", on_decide_policy, core, label);
    connect(webview, "notify::uri", on_uri_changed, core, label);
    connect(webview, "load-changed", on_load_changed, core, label);
    connect(webview, "load-failed", on_load_failed, core, label);
    connect(webview, "web-process-terminated", on_web_process_terminated, core, label);
    connect(webview, "context-menu", on_context_menu, core, label);

    bridge::attach(content_manager.get(), webview, core, label);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));
    WindowRecord& built = *core->windows().find(on_main, label);
    load(built, page_uri(config.page));
    hold_navigations(core, label, built);
    if (config.visible)
        gtk_widget_show_all(window);
    else
        gtk_widget_show(GTK_WIDGET(webview));

    // What was asked of the window while it was being created, in the order asked.
    for (auto& request : core->windows().take_waiting(on_main, label)) request(on_main);
}

// Main thread: carries out a request for a window at once, or, while the window's label is
// taken but the window is not built yet, as soon as it is. A window that is gone is left alone.
void when_built(OnMain on_main, AppCore& core, const std::string& label,
                std::function<void(OnMain)> request) {
    WindowRegistry& windows = core.windows();
    if (windows.find(on_main, label))
        request(on_main);
    else if (windows.known(label))
        windows.wait(on_main, label, std::move(request));
}

// A request for a window: on the main thread it is carried out (or waits for the window) at
// once; from elsewhere it is posted and does so there, in the order of posting.
Result<void> request_window(const std::shared_ptr<AppCore>& core, const std::string& label,
                            std::function<void(OnMain)> request) {
    if (!core->windows().known(label)) return fail(kWindowNotFound);
    std::weak_ptr<AppCore> weak = core;
    return core->main().run_or_post(
        [weak, label, request = std::move(request)](OnMain on_main) mutable {
            if (auto core = weak.lock()) when_built(on_main, *core, label, std::move(request));
        });
}

// Runs a window operation on the window's record, through request_window.
template <class Op>
Result<void> with_window(const std::shared_ptr<AppCore>& core, const std::string& label, Op op) {
    std::weak_ptr<AppCore> weak = core;
    return request_window(core, label, [weak, label, op](OnMain on_main) {
        auto core = weak.lock();
        if (!core) return;
        if (auto* record = core->windows().find(on_main, label)) op(*record);
    });
}

}  // namespace

// --- windows by label -----------------------------------------------------------------------

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    if (!core_->windows().known(label)) return std::nullopt;
    return Window(core_, std::string(label));
}

Result<Window> AppHandle::create_window(WindowConfig config) const {
    if (config.label.empty()) return fail("a window label must not be empty");
    // The label is taken before WebKit is opened, which takes a while: from here on, other
    // threads find the window and their requests for it wait in order until it is built.
    if (!core_->windows().reserve(config.label, WindowFacts{config.visible, ""}))
        return fail("a window with the label \"" + config.label + "\" already exists");
    std::string label = config.label;
    auto release_label = [this, &label] {
        // Requests that were waiting for this window go first, before the label is free for
        // another window: posted, they come after every request made so far. Once the loop has
        // ended nothing waits any more.
        (void)core_->main().run_or_post([core = core_, label](OnMain on_main) {
            core->windows().take_waiting(on_main, label);
        });
        core_->windows().unreserve(label);
    };
    if (auto loaded = load_webkit(); !loaded) {
        release_label();
        return fail(loaded.error());
    }
    std::shared_ptr<AppCore> core = core_;
    auto posted =
        core->main().run_or_post([core, config = std::move(config)](OnMain on_main) mutable {
            build_window(on_main, core, std::move(config));
        });
    if (!posted) {
        release_label();
        return fail(std::move(posted.error()));
    }
    return Window(core_, label);
}

// --- window operations ----------------------------------------------------------------------

AppHandle Window::app() const {
    return AppHandle(core_);
}

Result<void> Window::show() const {
    return with_window(core_, label_, [](WindowRecord& r) { gtk_widget_show(r.window); });
}

Result<void> Window::hide() const {
    return with_window(core_, label_, [](WindowRecord& r) { gtk_widget_hide(r.window); });
}

Result<void> Window::unminimize() const {
    return with_window(core_, label_,
                       [](WindowRecord& r) { gtk_window_deiconify(GTK_WINDOW(r.window)); });
}

Result<void> Window::set_focus() const {
    return with_window(core_, label_,
                       [](WindowRecord& r) { gtk_window_present(GTK_WINDOW(r.window)); });
}

Result<void> Window::navigate(const url::Url& url) const {
    std::string uri = url.href();
    return with_window(core_, label_, [uri](WindowRecord& r) {
        if (r.holding)
            r.waiting_uri = uri;
        else
            load(r, uri);
    });
}

// Closing is a close request: the window-event handlers may still keep the window.
Result<void> Window::close() const {
    std::weak_ptr<AppCore> weak = core_;
    return request_window(core_, label_, [weak, label = label_](OnMain on_main) {
        if (auto core = weak.lock()) request_close(on_main, core, label);
    });
}

// Elsewhere than on the main thread, or while the window is being built, the answers are what
// the main thread last made known.
Result<bool> Window::is_visible() const {
    if (const std::optional<OnMain> on_main = core_->main().here())
        if (auto* record = core_->windows().find(*on_main, label_))
            return bool(gtk_widget_get_visible(record->window));
    auto facts = core_->windows().facts(label_);
    if (!facts) return fail(kWindowNotFound);
    return facts->visible;
}

Result<std::string> Window::url() const {
    if (const std::optional<OnMain> on_main = core_->main().here()) {
        if (auto* record = core_->windows().find(*on_main, label_)) {
            const char* uri = webkit().webkit_web_view_get_uri(record->webview);
            return std::string(uri ? uri : "");
        }
    }
    auto facts = core_->windows().facts(label_);
    if (!facts) return fail(kWindowNotFound);
    return facts->uri;
}

}  // namespace qmr::shell
