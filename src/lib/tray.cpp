/*
 * Builds the tray icon with its menu and answers the icon's events. create_tray installs
 * handle_tray_menu_event and handle_tray_click as the tray's callbacks, and the menu handler
 * matches the entry ids given here ("open", "settings", "quit"), so an id changed in one place
 * must change in the other. A menu id that matches none of them does nothing.
 */
#include "lib/tray.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include "lib/app_state.hpp"
#include "lib/site.hpp"
#include "lib/windows.hpp"

namespace qmr {
namespace {

// Enabled, without accelerator.
shell::MenuEntry menu_entry(std::string id, std::string label) {
    shell::MenuEntry entry;
    entry.id = std::move(id);
    entry.label = std::move(label);
    return entry;
}

}  // namespace

Result<void> create_tray(const shell::AppHandle& app) {
    std::vector<shell::MenuItem> menu{
        menu_entry("open", "Open QMR"),
        menu_entry("settings", "Settings"),
        shell::MenuSeparator{},
        menu_entry("quit", "Quit QMR"),
    };
    auto icon = app.default_window_icon();
    // Without the icon no tray is created, and the failure goes back to the caller.
    if (!icon) return fail("asset not found: default window icon");

    shell::TrayConfig config;
    config.id = "main-tray";
    config.icon = *icon;
    config.tooltip = "Quillmere";
    config.menu = std::move(menu);
    config.on_menu_event = handle_tray_menu_event;
    config.on_tray_event = handle_tray_click;
    return app.create_tray(std::move(config));
}

void handle_tray_menu_event(shell::AppHandle& app, const std::string& entry_id) {
    if (entry_id == "open") {
        show_main(app);
    } else if (entry_id == "settings") {
        // Never waited for: the window requests are carried out on the main thread.
        app.spawn([task_app = app] { (void)show_settings(task_app); });
    } else if (entry_id == "quit") {
        // Set before the exit request, so the closes it causes are not turned into hides.
        app.state<AppState>().quitting.store(true, std::memory_order_seq_cst);
        app.exit(0);
    }
}

void handle_tray_click(shell::AppHandle& app, const shell::TrayIconEvent& event) {
    // Only a left-button release from a click shows the main window; every other icon event is
    // ignored.
    if (event.kind == shell::TrayIconEventKind::click && event.button == shell::MouseButton::left &&
        event.button_state == shell::MouseButtonState::up)
        show_main(app);
}

}  // namespace qmr
