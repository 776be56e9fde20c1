#pragma once
// The tray icon: its menu, its pointer events, and how the application makes one
// (AppHandle::create_tray).
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "context/context.hpp"
#include "shell/application.hpp"

namespace qmr::shell {

struct MenuEntry {
    std::string id;
    std::string label;
    bool enabled = true;
    std::optional<std::string> accelerator;
};
struct MenuSeparator {};
using MenuItem = std::variant<MenuEntry, MenuSeparator>;

enum class TrayIconEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle };
enum class MouseButtonState { up, down };

struct TrayIconEvent {
    std::string id;  // the tray's id
    TrayIconEventKind kind = TrayIconEventKind::move;
    MouseButton button = MouseButton::left;                // click and double click
    MouseButtonState button_state = MouseButtonState::up;  // click
};

struct TrayConfig {
    std::string id;
    context::Image icon;
    std::optional<std::string> tooltip;
    std::vector<MenuItem> menu;
    // Menu events, on the main thread, with the chosen entry's id.
    std::function<void(AppHandle& app, const std::string& entry_id)> on_menu_event;
    // Pointer events on the icon. The indicator protocol delivers none on this platform.
    std::function<void(AppHandle& app, const TrayIconEvent& event)> on_tray_event;
};

}  // namespace qmr::shell
