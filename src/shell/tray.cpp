// The tray icon: an indicator of the StatusNotifierItem protocol through the indicator library
// (tray_indicator.hpp), with its menu, kept for the rest of the run.
#include "shell/tray.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "shell/core.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/tray_indicator.hpp"
#include "shell/tray_watcher.hpp"

namespace qmr::shell {
namespace {

// One tray for the rest of the run: the indicator, its menu and the handlers.
struct Tray {
    std::weak_ptr<AppCore> core;
    std::string id;
    GObjectPtr<GObject> indicator;
    GObjectPtr<GtkWidget> menu;
    std::function<void(AppHandle& app, const std::string& entry_id)> on_menu_event;
    // Kept for the tray's lifetime; the indicator protocol delivers no pointer events here.
    std::function<void(AppHandle& app, const TrayIconEvent& event)> on_tray_event;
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

Result<void> create_tray_now(const std::shared_ptr<AppCore>& core, TrayConfig config) {
    auto library = indicator_library();
    if (!library) return fail(library.error());
    const IndicatorLibrary& lib = **library;

    auto icon = write_icon(config.icon, core->context().configuration.app_identifier, config.id);
    if (!icon) return fail(icon.error());

    std::unique_ptr<Tray> tray(new Tray{core, config.id, nullptr, nullptr,
                                        std::move(config.on_menu_event),
                                        std::move(config.on_tray_event)});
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
    follow_watcher(kept->indicator.get(), kept->id);
    return {};
}

}  // namespace

bool AppHandle::tray_hosted() const {
    if (!core_->main().here()) return core_->tray_hosted();
    const bool hosted = tray_host_present();
    core_->set_tray_hosted(hosted);
    return hosted;
}

Result<void> AppHandle::create_tray(TrayConfig config,
                                    std::function<void(Result<void>)> created) const {
    // GTK objects belong to the main thread: build there, at once when called there, else
    // posted in order.
    if (core_->main().here()) return create_tray_now(core_, std::move(config));
    auto shared = std::make_shared<TrayConfig>(std::move(config));
    auto report = std::make_shared<std::function<void(Result<void>)>>(std::move(created));
    return core_->main().run_or_post(
        [core = core_, shared, report](OnMain) {
            const std::string id = shared->id;
            Result<void> built = create_tray_now(core, std::move(*shared));
            if (!built)
                std::fprintf(stderr, "qmr: the tray \"%s\" could not be created: %s\n", id.c_str(),
                             built.error().c_str());
            // Taken out first: it hears the outcome once, even if it throws.
            auto done = std::exchange(*report, nullptr);
            if (done) done(std::move(built));
        },
        [report](OnMain, const std::string& what) {
            if (*report) (*report)(fail(what));
        });
}

}  // namespace qmr::shell
