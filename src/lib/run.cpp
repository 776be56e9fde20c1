#include "lib/run.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/fatal.hpp"
#include "context/assets.hpp"
#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "lib/context_thread.hpp"
#include "lib/deep_links.hpp"
#include "lib/setup.hpp"
#include "lib/windows.hpp"
#include "shell/application.hpp"
#include "shell/services/services.hpp"
#include "shell/window.hpp"

namespace qmr {

void run() {
    namespace services = shell::services;
    shell::Builder builder;

    // Stored before anything that could look it up is registered.
    auto state = std::make_shared<AppState>();
    builder.manage(state);

    // The single-instance service comes first: a later launch is forwarded and ends there.
    builder.register_service(std::make_shared<services::SingleInstance>(handle_second_instance));
    builder.register_service(
        std::make_shared<services::LoginStart>(std::vector<std::string>{"--autostart"}));
    builder.register_service(std::make_shared<services::Notifications>());
    builder.register_service(std::make_shared<services::DeepLink>());

    builder.invoke_handler(dispatch_command);
    builder.on_window_event([state](const shell::Window& window, shell::WindowEvent& event) {
        handle_window_event(*state, window, event);
    });
    builder.setup(setup_app);

    // Built while the window shell reaches the session bus.
    auto app = std::move(builder).build(
        [] { return build_context_on_thread(context::generated_asset_table()); });
    if (!app) fatal_stop("error while running QMR: " + app.error());
    app->run();
}

}  // namespace qmr
