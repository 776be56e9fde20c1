#include "lib/setup.hpp"

#include <fstream>
#include <iterator>
#include <utility>

#include "lib/app_state.hpp"
#include "lib/deep_links.hpp"
#include "lib/settings_file.hpp"
#include "lib/tray.hpp"
#include "lib/windows.hpp"
#include "shell/services/services.hpp"

namespace qmr {
namespace {

// run() takes no arguments, so the process's own command line is read back from the kernel.
std::vector<std::string> process_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    if (!file) return {};
    std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return split_command_line(bytes);
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view bytes) {
    std::vector<std::string> args;
    while (!bytes.empty()) {
        const auto end = bytes.find('\0');
        args.emplace_back(bytes.substr(0, end));
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + 1);
    }
    return args;
}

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
    const std::vector<std::string> args = process_arguments();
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
