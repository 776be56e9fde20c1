#include "lib/setup.hpp"

#include <utility>

#include "lib/app_state.hpp"
#include "lib/deep_links.hpp"
#include "lib/settings_file.hpp"
#include "lib/tray.hpp"
#include "lib/windows.hpp"
#include "shell/process.hpp"
#include "shell/services/services.hpp"

namespace qmr {

bool start_visible(const std::vector<std::string>& args) {
    bool login_start = false;
    bool deep_link = false;
    for (const auto& arg : args) {
        if (arg == "--autostart") login_start = true;
        if (arg.starts_with("qmr://")) deep_link = true;
    }
    return !login_start || deep_link;
}

Result<void> setup_app(shell::App& app) {
    shell::AppHandle handle = app.handle();

    DesktopSettings settings = read_settings(handle);
    // The desktop's login-start entry wins over the file; an unanswered query counts as off.
    settings.autostart = handle.state<shell::services::LoginStart>().is_enabled().value_or(false);
    handle.state<AppState>().store_settings(settings);
    (void)write_settings(handle, settings);

    // Untrusted: the command line only decides visibility here and is read as links below.
    // run() takes no arguments, so it is read back from the kernel.
    const std::vector<std::string> args = shell::process_arguments();
    if (auto built = create_main_window(handle, start_visible(args)); !built) return built;
    if (auto built = create_tray(handle); !built) return built;

    const auto& deep_link = handle.state<shell::services::DeepLink>();
    deep_link.on_open_url([listener_app = handle](const shell::Event& event) {
        handle_deep_link_event(listener_app, event);
    });
    if (auto schemes = deep_link.schemes()) {
        for (const auto& scheme : *schemes) {
            if (auto registered = deep_link.register_scheme(scheme); !registered) return registered;
        }
    }

    handle_deep_link_arguments(handle, args);
    return {};
}

}  // namespace qmr
