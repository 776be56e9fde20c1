/*
 * Checks the permission catalogue built from the generated namespace constants against fixed
 * expectations. The `Catalogue` fixture builds one catalogue per test, and `ns` looks up a
 * namespace's manifest. The tests pin down four things: the iteration order of namespaces and
 * permissions, the allow/deny shape of every permission, the members of the default sets, and how
 * `expand_set("core:default")` resolves set references into commands. That expansion must match
 * the grant table in the generated constants key for key.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "context/constants.hpp"
#include "context/permissions.hpp"

namespace qmr::context {
namespace {

// Each test gets a fresh catalogue. `ns` looks the name up with `at()`, so a misspelled namespace
// throws `std::out_of_range` and fails the test instead of reading an empty manifest.
class Catalogue : public ::testing::Test {
  protected:
    PermissionCatalogue catalogue = build_permission_catalogue(generated::constants().namespaces);
    const PermissionManifest& ns(const std::string& name) const {
        return catalogue.manifests().at(name);
    }
};

// `manifests()` iterates in byte order of the name. "core" precedes "core:app" because a prefix
// sorts first, and "deep-link" follows every "core…" name because 'd' sorts after 'c'.
TEST_F(Catalogue, NamespacesInByteOrder) {
    std::vector<std::string> names;
    for (const auto& [name, manifest] : catalogue.manifests()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"autostart", "core", "core:app", "core:event",
                                               "core:image", "core:menu", "core:path",
                                               "core:resources", "core:tray", "core:webview",
                                               "core:window", "deep-link", "notification"}));
}

TEST_F(Catalogue, CountsAndPermissionShape) {
    // Each number is the command count of a namespace. Every command yields exactly one allow- and
    // one deny- permission, so a manifest holds 2 × count permissions. "core" has no commands and
    // carries only its default set.
    const std::pair<const char*, std::size_t> commands[] = {
        {"autostart", 3},     {"core", 0},          {"core:app", 15},    {"core:event", 4},
        {"core:image", 5},    {"core:menu", 22},    {"core:path", 8},    {"core:resources", 1},
        {"core:tray", 12},    {"core:webview", 18}, {"core:window", 78}, {"deep-link", 4},
        {"notification", 16},
    };
    // Running totals checked after the loop. The counts sum to 3+0+15+4+5+22+8+1+12+18+78+4+16 =
    // 186 commands, giving 372 permissions. With no named sets, each of the 13 namespaces adds one
    // set.
    std::size_t permissions = 0, sets = 0;
    for (const auto& [name, count] : commands) {
        SCOPED_TRACE(name);
        const PermissionManifest& m = ns(name);
        EXPECT_EQ(m.permissions.size(), 2 * count);
        EXPECT_TRUE(m.named_sets.empty());
        EXPECT_FALSE(m.scope_schema.has_value());
        ASSERT_TRUE(m.default_set.has_value());
        EXPECT_EQ(m.default_set->identifier, "default");
        EXPECT_EQ(m.default_set->description, "");
        permissions += m.permissions.size();
        sets += 1 + m.named_sets.size();
        for (const auto& [id, entry] : m.permissions) {
            EXPECT_EQ(id, entry.identifier);
            EXPECT_FALSE(entry.description.has_value());
            EXPECT_FALSE(entry.allowed_scope || entry.denied_scope || entry.platforms ||
                         entry.version);
            // The identifier's prefix decides which command list must hold the single command and
            // which must stay empty. The last check then rebuilds the identifier from the kind and
            // that command to prove the two agree.
            bool allow = id.starts_with("allow-");
            ASSERT_TRUE(allow || id.starts_with("deny-")) << id;
            const auto& named = allow ? entry.allowed_commands : entry.denied_commands;
            const auto& other = allow ? entry.denied_commands : entry.allowed_commands;
            ASSERT_EQ(named.size(), 1u) << id;
            EXPECT_TRUE(other.empty()) << id;
            EXPECT_EQ(permission_identifier(allow ? "allow" : "deny", named[0]), id);
        }
    }
    EXPECT_EQ(catalogue.manifests().size(), 13u);
    EXPECT_EQ(permissions, 372u);
    EXPECT_EQ(sets, 13u);
}

TEST_F(Catalogue, AllowPermissionsIterateBeforeDenyPermissions) {
    std::vector<std::string> ids;
    // Identifiers within a namespace sort as plain strings, so every allow- entry precedes every
    // deny- entry. "allow-emit" precedes "allow-emit-to" because it is a prefix of it.
    for (const auto& [id, entry] : ns("core:event").permissions) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"allow-emit", "allow-emit-to", "allow-listen",
                                             "allow-unlisten", "deny-emit", "deny-emit-to",
                                             "deny-listen", "deny-unlisten"}));
    // `permission_identifier` joins the kind and the command with a hyphen and turns each
    // underscore of the command into a hyphen.
    EXPECT_EQ(permission_identifier("allow", "set_as_windows_menu_for_nsapp"),
              "allow-set-as-windows-menu-for-nsapp");
}

// The shell's version query sits between supports_multiple_windows and version, in the
// permissions and in the grant keys alike.
TEST_F(Catalogue, CoreAppCommandsInIdentifierOrder) {
    const std::vector<std::string> commands = {"app-hide",
                                               "app-show",
                                               "bundle-type",
                                               "default-window-icon",
                                               "fetch-data-store-identifiers",
                                               "identifier",
                                               "name",
                                               "register-listener",
                                               "remove-data-store",
                                               "remove-listener",
                                               "set-app-theme",
                                               "set-dock-visibility",
                                               "supports-multiple-windows",
                                               "toolkit-version",
                                               "version"};
    // The expected order is the full allow- block followed by the deny- block over the same sorted
    // names, so 15 commands give 30 identifiers.
    std::vector<std::string> expected;
    for (const char* kind : {"allow-", "deny-"})
        for (const auto& c : commands) expected.push_back(kind + c);
    std::vector<std::string> ids;
    for (const auto& [id, entry] : ns("core:app").permissions) ids.push_back(id);
    EXPECT_EQ(ids, expected);

    // Grant keys use the "plugin:app|" prefix with underscore command names and are compared in
    // table order. The eight keys are exactly the core:app default-set commands.
    std::vector<std::string> keys;
    for (const auto& grant : generated::constants().grants)
        if (grant.command_key.starts_with("plugin:app|")) keys.emplace_back(grant.command_key);
    EXPECT_EQ(keys, (std::vector<std::string>{"plugin:app|bundle_type", "plugin:app|identifier",
                                              "plugin:app|name", "plugin:app|register_listener",
                                              "plugin:app|remove_listener",
                                              "plugin:app|supports_multiple_windows",
                                              "plugin:app|toolkit_version", "plugin:app|version"}));
}

TEST_F(Catalogue, DefaultSetsKeepTheirGivenOrder) {
    // The "core" default set lists other namespaces' default sets by qualified name, in the order
    // given rather than sorted.
    EXPECT_EQ(ns("core").default_set->members,
              (std::vector<std::string>{
                  "core:path:default", "core:event:default", "core:window:default",
                  "core:webview:default", "core:app:default", "core:image:default",
                  "core:resources:default", "core:menu:default", "core:tray:default"}));
    // Members of a namespace's own default set are bare permission identifiers, with no namespace
    // prefix.
    EXPECT_EQ(ns("core:path").default_set->members.front(), "allow-resolve-directory");
    EXPECT_EQ(ns("core:app").default_set->members,
              (std::vector<std::string>{"allow-version", "allow-name", "allow-toolkit-version",
                                        "allow-identifier", "allow-bundle-type",
                                        "allow-register-listener", "allow-remove-listener",
                                        "allow-supports-multiple-windows"}));
    EXPECT_EQ(ns("deep-link").default_set->members, std::vector<std::string>{"allow-get-current"});
    EXPECT_EQ(ns("core:webview").default_set->members,
              (std::vector<std::string>{"allow-get-all-webviews", "allow-webview-position",
                                        "allow-webview-size", "allow-internal-toggle-devtools"}));
    EXPECT_EQ(ns("core:window").default_set->members.size(), 28u);
    // No default set holds a deny-permission.
    for (const auto& [name, m] : catalogue.manifests())
        for (const auto& member : m.default_set->members)
            EXPECT_FALSE(member.starts_with("deny-")) << name << " " << member;
}

TEST_F(Catalogue, CoreDefaultExpandsToTheGrantTableCommands) {
    // `expand_set` follows set references down to (namespace, command) pairs. The first pair comes
    // from core:path because "core" lists "core:path:default" first, and that set starts with
    // allow-resolve-directory.
    auto commands = catalogue.expand_set("core:default");
    ASSERT_TRUE(commands.has_value());
    ASSERT_EQ(commands->size(), 92u);
    EXPECT_EQ(commands->front(), (PermissionCatalogue::Command{"core:path", "resolve_directory"}));

    std::set<std::string> keys;
    // Rebuilds a grant key by dropping the "core:" prefix, so {"core:path", "resolve_directory"}
    // becomes "plugin:path|resolve_directory". Comparing sets ignores order and duplicates, so the
    // check means every default command has a grant and every grant comes from a default command.
    for (const auto& c : *commands)
        keys.insert("plugin:" + c.ns.substr(std::string("core:").size()) + "|" + c.name);
    std::set<std::string> granted;
    for (const auto& grant : generated::constants().grants)
        granted.insert(std::string(grant.command_key));
    EXPECT_EQ(keys, granted);

    // Commands left out of the default sets.
    for (const char* left_out : {"plugin:app|app_show", "plugin:window|set_title",
                                 "plugin:webview|create_webview_window", "plugin:window|close"})
        EXPECT_FALSE(keys.contains(left_out)) << left_out;
    // A set in an unknown namespace gives an empty optional, not an empty command list.
    EXPECT_FALSE(catalogue.expand_set("core:nothing:default").has_value());
}

}  // namespace
}  // namespace qmr::context
