#include <gtest/gtest.h>

#include <string>

#include "lib/site.hpp"
#include "lib/windows.hpp"
#include "shell/headless.hpp"
#include "url/url.hpp"

namespace qmr {
namespace {

struct NavigationCase {
    std::string url;  // "{site}" stands for the service's host
    bool allowed;
};

std::string with_site_host(std::string text) {
    const std::string host = site_origin_url().hostname();
    for (auto at = text.find("{site}"); at != std::string::npos; at = text.find("{site}"))
        text.replace(at, 6, host);
    return text;
}

TEST(AllowNavigation, AdmitsExactlyTheFourHosts) {
    const NavigationCase cases[] = {
        // The service's host: any scheme, port, path, query, fragment or user information.
        {"https://{site}/", true},
        {"https://{site}/chat/room?x=1#bottom", true},
        {"http://{site}:8443/", true},
        {"wss://{site}/socket", true},
        {"https://user:pw@{site}/", true},
        {"https://{site}./", false},
        {"https://app.{site}/", false},
        {"https://{site}.evil.net/", false},
        {"https://evil.net/{site}", false},
        {"https://{site}@evil.net/", false},
        // The chat service's web host, without subdomains.
        {"https://discord.com/channels/1/2", true},
        {"https://DISCORD.com/", true},
        {"https://cdn.discord.com/", false},
        {"https://www.discord.com/", false},
        {"https://discord.com.evil.net/", false},
        // The local machine, whatever the scheme, port and path.
        {"http://localhost:4173/", true},
        {"http://127.0.0.1:4174/index.html", true},
        {"ws://127.0.0.1:9/", true},
        {"http://LOCALHOST/", true},  // the parser lower-cases special hosts
        {"http://127.1/", true},      // and expands short IPv4 forms
        {"http://0x7f000001/", true},
        {"foo://localhost/x", true},   // an opaque host as written
        {"foo://LOCALHOST/x", false},  // ...is not lower-cased
        {"http://[::1]/", false},
        {"http://localhost.localdomain/", false},
        {"http://localhost.evil.net/", false},
        {"http://127.0.0.2/", false},
        // No host at all.
        {"about:blank", false},
        {"data:text/html,<p>x</p>", false},
        {"file:///etc/passwd", false},
        {"file://localhost/etc/passwd", false},  // the parser empties a file: localhost
        {"blob:https://{site}/0c2a", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& c : cases) {
        const std::string text = with_site_host(c.url);
        auto parsed = url::parse(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(allow_navigation(*parsed), c.allowed) << text;
    }
}

TEST(HandleWindowEvent, OnlyTheMainWindowsCloseRequestBecomesAHide) {
    using Kind = shell::WindowEventKind;
    // An application with no real windows: the hide that follows a refused close finds none.
    shell::HeadlessApp app{context::ApplicationContext{}};
    const struct {
        const char* label;
        Kind kind;
        bool close_to_tray;
        bool quitting;
        bool tray_hosted;  // the desktop shows the tray icon somewhere
        bool refused;
    } cases[] = {
        {"main", Kind::close_requested, true, false, true, true},
        {"main", Kind::close_requested, true, false, false, false},  // no way back: it closes
        {"main", Kind::close_requested, false, false, true, false},
        {"main", Kind::close_requested, true, true, true, false},  // after the tray's quit entry
        {"main", Kind::close_requested, false, true, true, false},
        {"settings", Kind::close_requested, true, false, true, false},
        {"Main", Kind::close_requested, true, false, true, false},
        {"main2", Kind::close_requested, true, false, true, false},
        {"main", Kind::destroyed, true, false, true, false},
        {"main", Kind::focused, true, false, true, false},
        {"main", Kind::unfocused, true, false, true, false},
        {"main", Kind::resized, true, false, true, false},
        {"main", Kind::moved, true, false, true, false},
    };
    for (const auto& c : cases) {
        AppState state;
        state.settings.closeToTray = c.close_to_tray;
        state.quitting = c.quitting;
        app.set_tray_hosted(c.tray_hosted);
        const DesktopSettings before = state.settings;
        shell::Window window = app.window(c.label);
        shell::WindowEvent event(c.kind);
        handle_window_event(state, window, event);
        EXPECT_EQ(event.close_prevented(), c.refused)
            << c.label << " " << static_cast<int>(c.kind) << " " << c.close_to_tray << " "
            << c.quitting << " " << c.tray_hosted;
        EXPECT_EQ(state.settings, before);
        EXPECT_EQ(state.quitting.load(), c.quitting);
    }
}

}  // namespace
}  // namespace qmr
