/*
 * Creates the tray icon; the two handlers are the callbacks it installs for menu entries and icon
 * clicks.
 */
#pragma once
#include <string>

#include "common/result.hpp"
#include "shell/application.hpp"
#include "shell/tray.hpp"

namespace qmr {

Result<void> create_tray(const shell::AppHandle& app);
void handle_tray_menu_event(shell::AppHandle& app, const std::string& entry_id);
void handle_tray_click(shell::AppHandle& app, const shell::TrayIconEvent& event);

}  // namespace qmr
