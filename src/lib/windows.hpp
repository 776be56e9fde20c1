#pragma once
// The main window with its navigation guard and close-to-tray, and the settings window.
#include "common/result.hpp"
#include "shell/app.hpp"
#include "url/url.hpp"

namespace qmr {

Result<void> create_main_window(const shell::AppHandle& app, bool visible);
bool allow_navigation(const url::Url& url);
void handle_window_event(const shell::Window& window, shell::WindowEvent& event);
// Shows and focuses the settings window, or creates it. Runs on a task.
Result<void> show_settings(const shell::AppHandle& app);

}  // namespace qmr
