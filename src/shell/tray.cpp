// The tray icon: an indicator of the StatusNotifierItem protocol through the indicator library,
// which is opened by name when the first tray is created so that the program links without it.
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/os_error.hpp"
#include "shell/core.hpp"
#include "shell/glib_ptr.hpp"

namespace qmr::shell {
namespace {

// The few entry points of the indicator library that the tray uses (its C API).
struct IndicatorLibrary {
    using New = GObject* (*)(const gchar* id, const gchar* icon_name, int category);
    using SetStatus = void (*)(GObject* indicator, int status);
    using SetMenu = void (*)(GObject* indicator, GtkMenu* menu);
    using SetIconFull = void (*)(GObject* indicator, const gchar* icon_name, const gchar* desc);
    using SetTitle = void (*)(GObject* indicator, const gchar* title);

    static constexpr int kCategoryApplicationStatus = 0;
    static constexpr int kStatusActive = 1;

    New create = nullptr;
    SetStatus set_status = nullptr;
    SetMenu set_menu = nullptr;
    SetIconFull set_icon_full = nullptr;
    SetTitle set_title = nullptr;
};

template <class F>
bool resolve(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    return out != nullptr;
}

// Loaded once for the process and never unloaded: indicators live until the end.
Result<const IndicatorLibrary*> indicator_library() {
    static IndicatorLibrary library;
    static std::string error;
    static bool tried = false;
    if (!tried) {
        tried = true;
        void* handle = nullptr;
        for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
            handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (handle) break;
        }
        if (!handle) {
            error =
                "failed to load the indicator library (libayatana-appindicator3.so.1 or "
                "libappindicator3.so.1)";
        } else if (!resolve(handle, "app_indicator_new", library.create) ||
                   !resolve(handle, "app_indicator_set_status", library.set_status) ||
                   !resolve(handle, "app_indicator_set_menu", library.set_menu) ||
                   !resolve(handle, "app_indicator_set_icon_full", library.set_icon_full) ||
                   !resolve(handle, "app_indicator_set_title", library.set_title)) {
            const char* text = dlerror();
            error = std::string("incomplete indicator library: ") + (text ? text : "");
        }
    }
    if (!error.empty()) return fail(error);
    return &library;
}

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

// One tray for the rest of the run: the indicator, its menu and the handlers.
struct Tray {
    std::weak_ptr<AppCore> core;
    std::string id;
    GObjectPtr<GObject> indicator;
    GObjectPtr<GtkWidget> menu;
    std::function<void(AppHandle& app, const std::string& entry_id)> on_menu_event;
    // Kept for the tray's lifetime; the indicator protocol delivers no pointer events here.
    std::function<void(AppHandle& app, const TrayIconEvent& event)> on_tray_event;
    WatcherRegistration registration;
};

// Trays are never destroyed; the list keeps them reachable. Main thread only.
std::vector<Tray*>& trays() {
    static auto* list = new std::vector<Tray*>();
    return *list;
}

struct MenuTarget {
    Tray* tray;
    std::string entry_id;
};

void on_menu_activate(GtkMenuItem*, gpointer data) noexcept {
    auto* target = static_cast<MenuTarget*>(data);
    auto core = target->tray->core.lock();
    if (!core || !target->tray->on_menu_event) return;
    try {
        AppHandle app(core);
        target->tray->on_menu_event(app, target->entry_id);
    } catch (...) {
        // Handlers of desktop events have nowhere to report to.
    }
}

void free_menu_target(gpointer data, GClosure*) noexcept {
    delete static_cast<MenuTarget*>(data);
}

std::string file_safe(std::string_view id) {
    std::string out;
    for (char c : id) out += g_ascii_isalnum(c) || c == '-' || c == '_' ? c : '_';
    return out.empty() ? "tray" : out;
}

// The indicator protocol carries icons as file names: write the RGBA image as a PNG file under
// our own runtime directory (the cache directory when there is none).
Result<std::string> write_icon(const context::Image& icon, const std::string& identifier,
                               const std::string& tray_id) {
    const std::size_t expected = std::size_t(icon.width) * icon.height * 4;
    if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != expected ||
        icon.width > G_MAXINT / 4 || icon.height > G_MAXINT)
        return fail("invalid tray icon image");
    const std::filesystem::path dir =
        std::filesystem::path(g_get_user_runtime_dir()) / identifier / "tray";
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return fail(os_error_text(errno));
    GObjectPtr<GdkPixbuf> pixbuf(
        gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                 int(icon.height), int(icon.width) * 4, nullptr, nullptr));
    GCharPtr png;
    gsize size = 0;
    GErrorPtr error;
    gboolean encoded =
        gdk_pixbuf_save_to_buffer(pixbuf.get(), out(png), &size, "png", out(error), nullptr);
    const std::string path = (dir / (file_safe(tray_id) + ".png")).string();
    if (encoded) g_file_set_contents(path.c_str(), png.get(), gssize(size), out(error));
    if (error) return fail(error->message);
    return path;
}

Result<GObjectPtr<GtkWidget>> build_menu(Tray* tray, const std::vector<MenuItem>& items) {
    GObjectPtr<GtkWidget> menu(gtk_menu_new());
    GObjectPtr<GtkAccelGroup> accelerators;  // the menu holds its own reference
    for (const auto& item : items) {
        GtkWidget* widget = nullptr;
        if (const auto* entry = std::get_if<MenuEntry>(&item)) {
            widget = gtk_menu_item_new_with_label(entry->label.c_str());
            gtk_widget_set_sensitive(widget, entry->enabled);
            if (entry->accelerator) {
                guint key = 0;
                GdkModifierType mods{};
                gtk_accelerator_parse(entry->accelerator->c_str(), &key, &mods);
                if (key == 0) {
                    // Never added to the menu: its floating reference is ours to drop.
                    GObjectPtr<GtkWidget> unused(widget);
                    return fail("invalid accelerator: " + *entry->accelerator);
                }
                if (!accelerators) {
                    accelerators.reset(gtk_accel_group_new());
                    gtk_menu_set_accel_group(GTK_MENU(menu.get()), accelerators.get());
                }
                gtk_widget_add_accelerator(widget, "activate", accelerators.get(), key, mods,
                                           GTK_ACCEL_VISIBLE);
            }
            g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_activate),
                                  new MenuTarget{tray, entry->id}, free_menu_target,
                                  GConnectFlags(0));
        } else {
            widget = gtk_separator_menu_item_new();
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), widget);
    }
    gtk_widget_show_all(menu.get());
    return menu;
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

// Follows the watcher for the rest of the run (trays are never destroyed). The library uses the
// shared session-bus connection, so a registration sent on it names the library's item.
void follow_watcher(Tray* tray) {
    tray->registration.indicator = tray->indicator.get();
    tray->registration.item_path = indicator_item_path(tray->id);
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, &tray->registration);
}

Result<void> create_tray_now(const std::shared_ptr<AppCore>& core, TrayConfig config) {
    auto library = indicator_library();
    if (!library) return fail(library.error());
    const IndicatorLibrary& lib = **library;

    auto icon = write_icon(config.icon, core->context.configuration.app_identifier, config.id);
    if (!icon) return fail(icon.error());

    std::unique_ptr<Tray> tray(new Tray{core,
                                        config.id,
                                        nullptr,
                                        nullptr,
                                        std::move(config.on_menu_event),
                                        std::move(config.on_tray_event),
                                        {}});
    auto menu = build_menu(tray.get(), config.menu);
    if (!menu) return fail(menu.error());
    tray->menu = std::move(*menu);
    tray->indicator.reset(
        lib.create(config.id.c_str(), "", IndicatorLibrary::kCategoryApplicationStatus));
    if (!tray->indicator) return fail("the indicator could not be created");
    // The icon goes by its absolute path and no theme path is set: with a theme path the
    // library's theme-changed handler reads past the end of the icon theme's search path.
    const std::string description = config.tooltip.value_or(config.id);
    lib.set_icon_full(tray->indicator.get(), icon->c_str(), description.c_str());
    if (config.tooltip) lib.set_title(tray->indicator.get(), config.tooltip->c_str());
    lib.set_menu(tray->indicator.get(), GTK_MENU(tray->menu.get()));
    lib.set_status(tray->indicator.get(), IndicatorLibrary::kStatusActive);
    Tray* kept = tray.release();  // for the rest of the run
    trays().push_back(kept);
    follow_watcher(kept);
    return {};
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

// Main thread.
bool tray_hosted_now() {
    if (trays().empty()) return false;
    for (const Tray* tray : trays())
        if (tray->registration.watcher_present && tray->registration.host_registered) return true;
    return x11_system_tray_present();
}

}  // namespace

bool AppHandle::tray_hosted() const {
    if (!detail::on_main_thread(*core_)) return core_->tray_hosted.load();
    const bool hosted = tray_hosted_now();
    core_->tray_hosted.store(hosted);
    return hosted;
}

Result<void> AppHandle::create_tray(TrayConfig config) const {
    // GTK objects belong to the thread that runs the default main context: build there, at
    // once when this thread may run it, else posted in order.
    GMainContext* main_context = g_main_context_default();
    if (g_main_context_acquire(main_context)) {
        auto result = create_tray_now(core_, std::move(config));
        g_main_context_release(main_context);
        return result;
    }
    auto shared = std::make_shared<TrayConfig>(std::move(config));
    run_on_main_thread([core = core_, shared] { (void)create_tray_now(core, std::move(*shared)); });
    return {};
}

}  // namespace qmr::shell
