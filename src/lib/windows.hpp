#pragma once
// The main window with its navigation guard and close-to-tray, and the settings window.
#include "common/result.hpp"
#include "lib/app_state.hpp"
#include "shell/application.hpp"
#include "shell/window.hpp"
#include "url/url.hpp"

namespace qmr {

// The chat service's web host, the one outside host the main window may visit.
inline constexpr std::string_view DISCORD_WEB_HOST = "discord.com";

Result<void> create_main_window(const shell::AppHandle& app, bool visible);
bool allow_navigation(const url::Url& url);
// The window-event handler; run() hands it the application's one AppState.
void handle_window_event(AppState& state, const shell::Window& window, shell::WindowEvent& event);
// Shows and focuses the settings window, or creates it. Runs on a task.
Result<void> show_settings(const shell::AppHandle& app);

}  // namespace qmr
