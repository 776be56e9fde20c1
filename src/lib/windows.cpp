#include "lib/windows.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "lib/site.hpp"

namespace qmr {
namespace {

constexpr shell::Color kBackground{7, 10, 15, 255};  // #070A0F, window and page

// Compares the host as the parser serialises it, without building the text where it can.
bool host_is(const url::Host& host, std::string_view allowed) {
    if (const auto* domain = std::get_if<url::Domain>(&host)) return domain->ascii == allowed;
    if (const auto* opaque = std::get_if<url::OpaqueHost>(&host)) return opaque->text == allowed;
    return url::serialize_host(host) == allowed;
}

const std::string& service_host() {
    static const std::string host = site_origin_url().hostname();
    return host;
}

// A site page that could not be reached (the network not up yet at login, the site down) is
// loaded again on its own, soon at first, then about once a minute.
bool is_site_page(const url::Url& url) {
    return url::same_origin(url.origin(), site_origin_url().origin());
}
constexpr std::chrono::seconds kFirstReloadWait{3};
constexpr std::chrono::seconds kLongestReloadWait{60};

}  // namespace

Result<void> create_main_window(const shell::AppHandle& app, bool visible) {
    shell::WindowConfig config;
    config.label = "main";
    config.page = shell::RemotePage{site_origin_url()};
    config.title = "Quillmere";
    config.inner_size = shell::Size{1280, 820};
    config.min_inner_size = shell::Size{900, 620};
    config.visible = visible;
    config.centered = true;
    config.background_color = kBackground;
    config.background_throttling = false;
    config.navigation_filter = allow_navigation;
    config.reload_unreachable =
        shell::ReloadUnreachable{is_site_page, kFirstReloadWait, kLongestReloadWait};
    auto built = app.create_window(std::move(config));
    if (!built) return fail(std::move(built.error()));
    return {};
}

// The page may load anything (trusted or not) on these exact hosts; no subdomains, no host at
// all (about:, data:, file:) is refused.
bool allow_navigation(const url::Url& url) {
    if (!url.host) return false;
    const url::Host& host = *url.host;
    return host_is(host, service_host()) || host_is(host, DISCORD_WEB_HOST) ||
           host_is(host, "127.0.0.1") || host_is(host, "localhost");
}

void handle_window_event(AppState& state, const shell::Window& window, shell::WindowEvent& event) {
    if (window.label() != "main") return;
    if (event.kind() != shell::WindowEventKind::close_requested) return;
    const bool close_to_tray = state.copy_settings().closeToTray;
    if (!close_to_tray) return;
    if (state.quitting.load()) return;
    // With no tray icon on the desktop, nothing could bring a hidden window back: it closes.
    if (!window.app().tray_hosted()) return;
    event.prevent_close();
    (void)window.hide();
}

namespace {

Result<void> show_and_focus(const shell::Window& window) {
    if (auto shown = window.show(); !shown) return shown;
    return window.set_focus();
}

}  // namespace

Result<void> show_settings(const shell::AppHandle& app) {
    shell::WindowConfig config;
    config.label = "settings";
    config.page = shell::LocalPage{"settings.html"};
    config.title = "QMR Settings";
    config.inner_size = shell::Size{620, 650};
    config.min_inner_size = shell::Size{520, 600};
    config.resizable = false;
    config.centered = true;
    config.background_color = kBackground;
    // One local page with nowhere to go: no Back, Forward, Stop or Reload in its menu.
    config.page_navigation_menu = false;
    // Another request (a second call, the tray entry pressed twice) can take the label between
    // the look-up and the creation: its window is then the one to show, and requests for it wait
    // until it is built. Should that window be gone before it is shown (its creation failed and
    // gave the label back, or it closed), this request tries again.
    Result<void> outcome;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (auto window = app.get_window("settings")) {
            outcome = show_and_focus(*window);
            if (outcome || app.get_window("settings")) return outcome;
            continue;
        }
        auto created = app.create_window(config);
        if (created) return {};
        outcome = fail(std::move(created.error()));
        // No window holds the label now: the creation's own failure is the answer.
        if (!app.get_window("settings")) return outcome;
    }
    return outcome;
}

}  // namespace qmr
