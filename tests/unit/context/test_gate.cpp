/*
 * Checks the access authority built from the generated context: the grant table's layout, which
 * window, web view and origin each command passes from, and the text given on refusal. One context
 * is built for the whole Gate suite and shared through a static pointer. The GateRule tests
 * instead build small authorities by hand to check the own-permissions flag, the refusal table and
 * the not-found text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/build_config.hpp"
#include "context/context.hpp"

namespace qmr::context {
namespace {

class Gate : public ::testing::Test {
  protected:
    // Built once per suite, since every Gate test only reads it.
    static void SetUpTestSuite() {
        context_ = new ApplicationContext(build_context(generated_asset_table()));
    }
    static void TearDownTestSuite() {
        delete context_;
        // Reset so no dangling pointer remains after the suite.
        context_ = nullptr;
    }
    static const AccessAuthority& authority() { return *context_->access_authority; }
    static ApplicationContext* context_;
};
ApplicationContext* Gate::context_ = nullptr;

std::string site_host() {
    std::string_view origin = build::kSiteOrigin;
    origin.remove_prefix(origin.find("://") + 3);
    return std::string(origin.substr(0, origin.find_first_of(":/")));
}

// A text that does not parse records a failure and falls back to a default Url, so the remaining
// cases still run.
CallOrigin remote(const std::string& text) {
    auto parsed = url::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return RemoteOrigin{parsed ? *parsed : url::Url{}};
}

TEST_F(Gate, TableIsInByteOrderWithSevenEntriesEach) {
    const GrantTable& table = authority().allowed();
    ASSERT_EQ(table.size(), 92u);
    EXPECT_EQ(table.begin()->first, "plugin:app|bundle_type");
    EXPECT_EQ(table.rbegin()->first, "plugin:window|title");
    const std::string site_pattern = std::string(build::kSiteOrigin) + "/*";
    // Expected origin of entry i under every key: entries 0 and 6 are local (empty), 1 is the
    // site, and 2 to 5 are the development hosts.
    const std::vector<std::string> origins = {"",
                                              site_pattern,
                                              "http://127.0.0.1:4173/*",
                                              "http://127.0.0.1:4174/*",
                                              "http://localhost:4173/*",
                                              "http://localhost:4174/*",
                                              ""};
    std::size_t globs = 0, patterns = 0;
    std::string previous;
    for (const auto& [key, entries] : table) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(key.starts_with("plugin:"));
        // Strict less-than against the previous key checks byte order and that no key repeats; the
        // empty start is below any key.
        EXPECT_LT(previous, key);
        previous = key;
        ASSERT_EQ(entries.size(), 7u);
        for (std::size_t i = 0; i < 7; ++i) {
            const GrantEntry& e = entries[i];
            if (const auto* pattern = std::get_if<url::UrlPattern>(&e.origin)) {
                EXPECT_EQ(pattern->text(), origins[i]);
                ++patterns;
            } else {
                // Entries that are not URL patterns may appear only where an empty origin is
                // expected, positions 0 and 6.
                EXPECT_EQ(origins[i], "") << i;
            }
            ASSERT_EQ(e.window_patterns.size(), 1u);
            EXPECT_EQ(e.window_patterns[0].text(), i < 6 ? "main" : "settings");
            EXPECT_TRUE(e.webview_patterns.empty());
            EXPECT_FALSE(e.scope.has_value());
            globs += e.window_patterns.size();
        }
    }
    // 92 keys × 7 entries × 1 window pattern = 644; 92 keys × 5 URL patterns = 460.
    EXPECT_EQ(globs, 644u);
    EXPECT_EQ(patterns, 460u);
}

TEST_F(Gate, LocalPagesAreGrantedEveryCommandInMainAndSettings) {
    for (const auto& [key, entries] : authority().allowed()) {
        for (const char* window : {"main", "settings"}) {
            // Window and web view share the label here.
            auto granted = authority().match_grants(key, window, window, LocalOrigin{});
            ASSERT_TRUE(granted.has_value()) << key << " in " << window;
            // main: entry 1; settings: entry 7.
            ASSERT_EQ(granted->size(), 1u);
            // Comparing pointers checks that it is that exact table entry: index 0 for main, 6 for
            // settings.
            EXPECT_EQ((*granted)[0], &entries[std::string_view(window) == "main" ? 0 : 6]);
        }
    }
}

TEST_F(Gate, DecisionMatrix) {
    const std::string site = build::kSiteOrigin;
    const std::string host = site_host();
    const std::string emit = "plugin:event|emit";
    const std::string refused = " not allowed by ACL";

    struct Case {
        std::string command;
        std::string window;
        CallOrigin origin;
        bool allowed;
        // Left empty, the window's label is also used as the web view label.
        std::string webview = {};  // the window's label when empty
    };
    const LocalOrigin local;
    // Labels must match exactly and with case, and remote origins by scheme, host and port, with
    // an explicit 443 matching the site origin.
    const std::vector<Case> cases = {
        // Local pages: core defaults in both windows, nowhere else.
        {emit, "main", local, true},
        {emit, "settings", local, true},
        {"plugin:window|title", "settings", local, true},
        {emit, "Main", local, false},
        {emit, "main2", local, false},
        {emit, "Settings", local, false},
        {emit, "settings ", local, false},
        {emit, "", local, false},
        // The service's origin: main window only, any path, query and fragment; port 443 only.
        {emit, "main", remote(site + "/"), true},
        {emit, "main", remote(site + "/a/b?x=1#frag"), true},
        {emit, "main", remote("https://" + host + ":443/app"), true},
        {emit, "settings", remote(site + "/"), false},
        {emit, "Main", remote(site + "/"), false},
        {emit, "main", remote("https://" + host + ":8443/"), false},
        {emit, "main", remote("http://" + host + "/"), false},
        {emit, "main", remote("https://www." + host + "/"), false},
        {emit, "main", remote("https://" + host + ".evil.net/"), false},
        // Development origins: plain http on 4173/4174 of 127.0.0.1 and localhost.
        {emit, "main", remote("http://localhost:4173/any/path?q#f"), true},
        {emit, "main", remote("http://localhost:4174/"), true},
        {emit, "main", remote("http://127.0.0.1:4173/"), true},
        {emit, "main", remote("http://127.0.0.1:4174/x"), true},
        {emit, "main", remote("https://localhost:4173/"), false},
        {emit, "main", remote("http://localhost:4175/"), false},
        {emit, "main", remote("http://localhost/"), false},
        {emit, "main", remote("http://127.0.0.2:4173/"), false},
        {emit, "settings", remote("http://localhost:4173/"), false},
        // No entry names a web view, so the window's label decides.
        {emit, "main", local, true, "other"},
        {emit, "other", local, false, "main"},
        {emit, "other", remote(site + "/"), false, "main"},
        // The app's own commands: local pages pass without a grant, remote pages never.
        {"desktop_get_state", "settings", local, true},
        {"desktop_get_state", "main", local, true},
        {"desktop_get_state", "other", local, true},
        {"desktop_get_state", "main", remote(site + "/"), false},
        {"desktop_get_state", "main", remote("http://localhost:4173/"), false},
        // Commands no capability grants.
        {"plugin:notification|notify", "settings", local, false},
        {"plugin:notification|notify", "main", local, false},
        {"plugin:notification|notify", "main", remote(site + "/"), false},
        {"plugin:autostart|enable", "settings", local, false},
        {"plugin:deep-link|get_current", "main", local, false},
        {"plugin:window|set_title", "main", local, false},
        {"plugin:window|set_title", "main", remote(site + "/"), false},
        {"plugin:window|close", "settings", local, false},
        {"plugin:Event|emit", "main", local, false},
        {"plugin:event|emit ", "main", local, false},
        // The bridge's channel fetch passes from every page.
        {std::string(kChannelFetchCommand), "settings", local, true},
        {std::string(kChannelFetchCommand), "main", remote(site + "/"), true},
        {std::string(kChannelFetchCommand), "other", remote("https://elsewhere.example/"), true},
    };

    for (const auto& c : cases) {
        std::string where = std::holds_alternative<LocalOrigin>(c.origin)
                                ? std::string("local")
                                : std::get<RemoteOrigin>(c.origin).url.href();
        const std::string& webview = c.webview.empty() ? c.window : c.webview;
        SCOPED_TRACE(c.command + " in \"" + c.window + "\"/\"" + webview + "\" from " + where);
        // Every refusal carries the same text, Command <name> not allowed by ACL, whatever the
        // cause.
        auto decision = authority().decide(c.command, c.window, webview, c.origin);
        EXPECT_EQ(decision.has_value(), c.allowed);
        if (!decision) {
            EXPECT_EQ(decision.error(), "Command " + c.command + refused);
        }
        // match_grants alone agrees wherever a grant is needed.
        if (c.command.starts_with("plugin:") && c.command != kChannelFetchCommand) {
            EXPECT_EQ(authority().match_grants(c.command, c.window, webview, c.origin).has_value(),
                      c.allowed);
        }
    }
}

TEST_F(Gate, RemotePageOfTheServiceIsGrantedByTheSecondEntry) {
    auto granted = authority().match_grants("plugin:event|emit", "main", "main",
                                            remote(std::string(build::kSiteOrigin) + "/p?q=1#h"));
    ASSERT_TRUE(granted.has_value());
    ASSERT_EQ(granted->size(), 1u);
    // Index 1 is the site-origin entry, so the remote page matches that entry alone.
    EXPECT_EQ((*granted)[0], &authority().allowed().at("plugin:event|emit")[1]);
}

TEST(GateRule, OwnPermissionsFlagAndRefusedTable) {
    // Builds an authority whose only grant lets desktop_get_state run in window main from local
    // pages, with the given refusal table and own-permissions flag.
    auto make = [](bool own_permissions, GrantTable denied) {
        auto table = GrantTable{};
        std::vector<GrantEntry> entries;
        auto glob = url::Glob::compile("main");
        EXPECT_TRUE(glob.has_value());
        entries.push_back(GrantEntry{LocalOrigin{}, {std::move(*glob)}, {}, std::nullopt});
        table.emplace("desktop_get_state", std::move(entries));
        return AccessAuthority(nullptr, std::move(table), std::move(denied), own_permissions);
    };
    // With the flag on, the app's own commands need a grant even from local pages.
    AccessAuthority strict = make(true, {});
    EXPECT_TRUE(strict.decide("desktop_get_state", "main", "main", LocalOrigin{}).has_value());
    // Settings has no grant, and with the flag on, a local page no longer passes without one.
    EXPECT_EQ(strict.decide("desktop_get_state", "settings", "settings", LocalOrigin{}).error(),
              "Command desktop_get_state not allowed by ACL");

    // A refusal entry that covers the call wins over a grant.
    GrantTable denied;
    std::vector<GrantEntry> deny;
    deny.push_back(GrantEntry{LocalOrigin{}, {*url::Glob::compile("main")}, {}, std::nullopt});
    denied.emplace("desktop_get_state", std::move(deny));
    AccessAuthority refusing = make(true, std::move(denied));
    // The refusal covers the same window and origin as the grant, so no grant is returned.
    EXPECT_FALSE(refusing.match_grants("desktop_get_state", "main", "main", LocalOrigin{}));
}

TEST(GateRule, NotFoundText) {
    // The plugin prefix is dropped up to the bar; without a bar the whole command is kept.
    EXPECT_EQ(command_not_found_text("plugin:app|bundle_type"), "Command bundle_type not found");
    EXPECT_EQ(command_not_found_text("desktop_nothing"), "Command desktop_nothing not found");
    EXPECT_EQ(command_not_found_text("plugin:nobar"), "Command plugin:nobar not found");
}

}  // namespace
}  // namespace qmr::context
