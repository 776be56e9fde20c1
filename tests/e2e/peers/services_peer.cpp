// A program built on the window shell with the single-instance service and, with --tray, a tray
// icon. What reaches it is printed, one line each, with the thread it arrived on:
//   forwarded main-thread|other-thread ["argv", ...] "cwd"
//   menu main-thread|other-thread ID
// "ready" follows a successful setup. --identifier sets the application identifier.
#include <gtk/gtk.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/fatal.hpp"
#include "context/assets.hpp"
#include "context/context.hpp"
#include "fixture_support.hpp"
#include "shell/application.hpp"
#include "shell/services/services.hpp"
#include "shell/tray.hpp"

namespace shell = qmr::shell;

namespace {

using qmr::e2e::say;

// Reports main-thread only when the calling thread holds the default main context, as the main
// thread does while the app's loop runs; a callback made from any other thread reports
// other-thread.
const char* thread_name() {
    return g_main_context_is_owner(g_main_context_default()) ? "main-thread" : "other-thread";
}

// The four items cover each kind a tray menu can hold: an enabled entry, a disabled one, a
// separator and an entry with an accelerator, so a reader of the exported menu meets every case.
shell::TrayConfig tray_config(const qmr::context::Image& icon) {
    shell::TrayConfig config;
    config.id = "peer-tray";
    config.icon = icon;
    config.tooltip = "Peer tooltip";
    config.menu = {
        shell::MenuEntry{"open", "Open peer", true, std::nullopt},
        shell::MenuEntry{"off", "Disabled entry", false, std::nullopt},
        shell::MenuSeparator{},
        shell::MenuEntry{"quit", "Quit peer", true, "<Control>q"},
    };
    // Each choice is printed first; choosing quit then ends the run with status 0, so a test can
    // stop the peer through its own tray menu.
    config.on_menu_event = [](shell::AppHandle& app, const std::string& id) {
        say(std::string("menu ") + thread_name() + " " + id);
        if (id == "quit") app.exit(0);
    };
    config.on_tray_event = [](shell::AppHandle&, const shell::TrayIconEvent& event) {
        say("tray-event " + event.id);  // never expected on this platform
    };
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    std::string identifier = "com.quillmere.desktop.services-peer";
    bool tray = false;
    // Unknown arguments are ignored; --identifier takes the next argument, and when it is the last
    // one the default identifier stays.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--tray") tray = true;
        if (arg == "--identifier" && i + 1 < argc) identifier = argv[++i];
    }

    shell::Builder builder;
    // The arguments and working directory are printed as JSON so spaces and quotes stay
    // unambiguous on one line: args {"a b"} with cwd /tmp give forwarded main-thread ["a b"]
    // "/tmp".
    builder.register_service(std::make_shared<shell::services::SingleInstance>(
        [](shell::AppHandle&, std::vector<std::string> args, std::string cwd) {
            say(std::string("forwarded ") + thread_name() + " " + nlohmann::json(args).dump() +
                " " + nlohmann::json(cwd).dump());
        }));
    // With --tray, ready is printed only after the tray exists; a missing default window icon or a
    // failed tray creation fails setup, and ready is not printed.
    builder.setup([tray](shell::App& app) -> qmr::Result<void> {
        if (tray) {
            auto icon = app.handle().default_window_icon();
            if (!icon) return qmr::fail("no icon");
            auto created = app.handle().create_tray(tray_config(*icon));
            if (!created) return qmr::fail(created.error());
        }
        say("ready");
        return {};
    });

    auto context = qmr::context::build_context(qmr::context::generated_asset_table());
    // The identifier has to be set here, before build takes the context by move.
    context.configuration.app_identifier = identifier;
    auto app = std::move(builder).build(std::move(context));
    if (!app) qmr::fatal_stop("error while running QMR: " + app.error());
    app->run();
}
