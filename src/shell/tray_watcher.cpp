#include "shell/tray_watcher.hpp"

#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/glib_ptr.hpp"

namespace qmr::shell {
namespace {

// The indicator library looks for the desktop's tray (the StatusNotifierWatcher) and fetches its
// session-bus connection in two separate asynchronous steps. When the watcher's answer comes
// first, the library has no connection to reach the watcher with and drops the registration; it
// tries again only when the watcher itself restarts, so the icon would never appear. The tray
// therefore also follows the watcher and, while one is present and the library is not connected
// to it, registers the library's item itself as soon as that item answers on the bus. Watchers
// ignore a second registration of an item they know.
struct WatcherRegistration {
    static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
    static constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
    static constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
    // The library exports its item once it has its connection, which takes a moment.
    static constexpr guint kRetryMilliseconds = 100;
    static constexpr int kRetries = 100;

    GObject* indicator = nullptr;
    std::string item_path;
    GDBusConnection* bus = nullptr;  // kept for the rest of the run
    bool watcher_present = false;
    // Whether the watcher has a host that shows the items: taken as yes until it says no.
    bool host_registered = true;
    unsigned generation = 0;  // changes whenever the watcher comes or goes; older replies drop
    int retries_left = 0;
    guint retry_source = 0;
};

// Every indicator's registration, each kept for the rest of the run. Main thread only.
std::vector<WatcherRegistration*>& registrations() {
    static auto* list = new std::vector<WatcherRegistration*>();
    return *list;
}

// Where the indicator library exports an indicator's item: its id with every character other
// than an ASCII letter or digit made "_", under the library's fixed prefix.
std::string indicator_item_path(std::string_view id) {
    std::string path = "/org/ayatana/NotificationItem/";
    for (char c : id) path += g_ascii_isalnum(c) ? c : '_';
    return path;
}

bool library_connected(GObject* indicator) {
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(indicator), "connected")) return false;
    gboolean connected = FALSE;
    g_object_get(indicator, "connected", &connected, nullptr);
    return connected;
}

struct RegistrationStep {
    WatcherRegistration* registration;
    unsigned generation;
};

void ask_item(WatcherRegistration* registration);

gboolean retry_item(gpointer data) noexcept {
    auto* registration = static_cast<WatcherRegistration*>(data);
    registration->retry_source = 0;
    ask_item(registration);
    return G_SOURCE_REMOVE;
}

void stop_retrying(WatcherRegistration* registration) {
    if (registration->retry_source) g_source_remove(registration->retry_source);
    registration->retry_source = 0;
}

void on_item_registered(GObject* source, GAsyncResult* result, gpointer) noexcept {
    // A watcher that refuses the item leaves nothing more to try.
    GErrorPtr error;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out(error)));
}

void on_item_answered(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<RegistrationStep> step(static_cast<RegistrationStep*>(data));
    WatcherRegistration* registration = step->registration;
    GErrorPtr error;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out(error)));
    const bool exported = reply != nullptr;
    if (step->generation != registration->generation || !registration->watcher_present) return;
    if (!exported) {
        if (registration->retries_left-- > 0)
            registration->retry_source =
                g_timeout_add(WatcherRegistration::kRetryMilliseconds, retry_item, registration);
        return;
    }
    if (library_connected(registration->indicator)) return;
    g_dbus_connection_call(
        registration->bus, WatcherRegistration::kWatcherName, WatcherRegistration::kWatcherPath,
        WatcherRegistration::kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", registration->item_path.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_item_registered, nullptr);
}

// Asks our own item on the bus for its id: an answer means the library has exported it.
void ask_item(WatcherRegistration* registration) {
    if (library_connected(registration->indicator)) return;
    g_dbus_connection_call(registration->bus, g_dbus_connection_get_unique_name(registration->bus),
                           registration->item_path.c_str(), "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", WatcherRegistration::kItemInterface, "Id"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           on_item_answered,
                           new RegistrationStep{registration, registration->generation});
}

void on_host_answered(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<RegistrationStep> step(static_cast<RegistrationStep*>(data));
    WatcherRegistration* registration = step->registration;
    GErrorPtr error;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out(error)));
    // A watcher that does not answer keeps its benefit of the doubt.
    if (!reply || step->generation != registration->generation) return;
    GVariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
    GVariantPtr value(g_variant_get_variant(boxed.get()));
    if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN))
        registration->host_registered = g_variant_get_boolean(value.get());
}

// The watcher's word on its host, asked when it appears and followed through its signals.
void ask_host(WatcherRegistration* registration) {
    g_dbus_connection_call(
        registration->bus, WatcherRegistration::kWatcherName, WatcherRegistration::kWatcherPath,
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", WatcherRegistration::kWatcherName, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_host_answered,
        new RegistrationStep{registration, registration->generation});
}

void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* signal, GVariant*, gpointer data) noexcept {
    auto* registration = static_cast<WatcherRegistration*>(data);
    if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0)
        registration->host_registered = true;
    else if (g_strcmp0(signal, "StatusNotifierHostUnregistered") == 0)
        registration->host_registered = false;
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) noexcept {
    auto* registration = static_cast<WatcherRegistration*>(data);
    stop_retrying(registration);
    registration->watcher_present = true;
    registration->host_registered = true;
    ++registration->generation;
    registration->retries_left = WatcherRegistration::kRetries;
    ask_host(registration);
    ask_item(registration);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) noexcept {
    auto* registration = static_cast<WatcherRegistration*>(data);
    stop_retrying(registration);
    registration->watcher_present = false;
    ++registration->generation;
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) noexcept {
    auto* registration = static_cast<WatcherRegistration*>(data);
    GErrorPtr error;
    registration->bus = g_bus_get_finish(result, out(error));
    // Without a session bus there is no desktop tray to reach.
    if (!registration->bus) return;
    // Subscribed before the watch, so no signal of a watcher that is found falls in between.
    g_dbus_connection_signal_subscribe(
        registration->bus, WatcherRegistration::kWatcherName, WatcherRegistration::kWatcherName,
        nullptr, WatcherRegistration::kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_watcher_signal, registration, nullptr);
    g_bus_watch_name_on_connection(registration->bus, WatcherRegistration::kWatcherName,
                                   G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                   on_watcher_vanished, registration, nullptr);
}

// Without a StatusNotifierWatcher the indicator library shows its icon in the X11 system tray
// (XEmbed) instead, which is there wherever a tray manager owns the screen's tray selection.
bool x11_system_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    const std::string selection =
        "_NET_SYSTEM_TRAY_S" +
        std::to_string(gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
    return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display),
                              gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) !=
           None;
}

}  // namespace

// The library uses the shared session-bus connection, so a registration sent on it names the
// library's item.
void follow_watcher(GObject* indicator, std::string_view indicator_id) {
    auto* registration = new WatcherRegistration();  // for the rest of the run
    registrations().push_back(registration);
    registration->indicator = indicator;
    registration->item_path = indicator_item_path(indicator_id);
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, registration);
}

bool tray_host_present() {
    if (registrations().empty()) return false;
    for (const WatcherRegistration* registration : registrations())
        if (registration->watcher_present && registration->host_registered) return true;
    return x11_system_tray_present();
}

}  // namespace qmr::shell
