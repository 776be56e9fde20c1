/*
 * Builds the application context from the generated constants and asset table, then checks what it
 * holds. This covers configuration and security settings, package identity, the decoded window
 * icon, the injected scripts in order, and the access authority's table sizes. Other tests check
 * that deep-link schemes come only from a well-formed services entry and that two builds agree.
 * They also check that a constant which fails to parse throws BuildFailure while printing a report
 * to standard error.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "common/build_config.hpp"
#include "context/constants.hpp"
#include "context/context.hpp"

namespace qmr::context {
namespace {

// A missing file yields an empty string, which then fails the comparison that names the file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Context : public ::testing::Test {
  protected:
    // Each test of the fixture gets its own freshly built context.
    ApplicationContext context = build_context(generated_asset_table());
};

TEST_F(Context, Configuration) {
    const ApplicationConfig& config = context.configuration;
    EXPECT_EQ(config.product_name, "QMR");
    EXPECT_EQ(config.version_text, "1.0.1");
    EXPECT_EQ(config.app_identifier, build::kAppIdentifier);
    // Both optional fields must be empty; the || folds two checks into one assertion.
    EXPECT_FALSE(config.schema_reference || config.executable_name);

    const SecuritySettings& security = config.application.security;
    ASSERT_TRUE(security.content_security_policy.has_value());
    EXPECT_EQ(*security.content_security_policy,
              "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'");
    EXPECT_EQ(security.content_security_policy->size(), 77u);
    EXPECT_FALSE(security.development_policy.has_value());
    EXPECT_FALSE(security.freeze_object_prototype);
    EXPECT_FALSE(security.asset_policy_rewrite_disabled);
    EXPECT_FALSE(security.asset_protocol.enabled);
    EXPECT_TRUE(security.asset_protocol.scope.empty());

    EXPECT_TRUE(config.application.windows.empty());
    EXPECT_FALSE(config.application.tray.has_value());
    EXPECT_TRUE(config.application.global_script_injection);
    EXPECT_FALSE(config.application.gtk_application_id);
    EXPECT_EQ(config.build.frontend_source, "../web");
    EXPECT_FALSE(config.build.development_url.has_value());
    EXPECT_TRUE(config.bundle.active);
    EXPECT_EQ(config.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png",
                                                             "icons/icon.icns", "icons/icon.ico"}));

    ASSERT_EQ(config.services.size(), 1u);
    EXPECT_EQ(config.services.at("deep-link"),
              nlohmann::json::parse(R"({"desktop": {"schemes": ["qmr"]}})"));
    // The schemes are read from the services entry's desktop.schemes array.
    EXPECT_EQ(config.deep_link_schemes(), std::vector<std::string>{"qmr"});
}

TEST(DeepLinkSchemes, AbsentWhenTheEntryIsMissingOrMalformed) {
    // Each value breaks a different step: no desktop key, no schemes, schemes not an array, an
    // array holding a non-string, and a top-level array instead of an object.
    const char* malformed[] = {R"({})", R"({"desktop": {}})", R"({"desktop": {"schemes": "qmr"}})",
                               R"({"desktop": {"schemes": ["qmr", 1]}})", R"([])"};
    ApplicationConfig config;
    // A config with no deep-link entry at all also gives no value.
    EXPECT_FALSE(config.deep_link_schemes().has_value());
    for (const char* value : malformed) {
        config.services["deep-link"] = nlohmann::json::parse(value);
        EXPECT_FALSE(config.deep_link_schemes().has_value()) << value;
    }
    config.services["deep-link"] = nlohmann::json::parse(R"({"desktop": {"schemes": []}})");
    // An empty array is well formed, so it yields an empty list rather than no value.
    EXPECT_EQ(config.deep_link_schemes(), std::vector<std::string>{});
}

TEST_F(Context, PackageIdentity) {
    const PackageIdentity& identity = context.package_identity;
    EXPECT_EQ(identity.product_name, "QMR");
    // The two empty strings must be empty for the version to print as plain 1.0.1.
    EXPECT_EQ(identity.version, (Version{1, 0, 1, "", ""}));
    EXPECT_EQ(identity.version.to_string(), "1.0.1");
    EXPECT_EQ(identity.authors, build::kAuthors);
    EXPECT_EQ(identity.description, "Official desktop client for Quillmere");
    EXPECT_EQ(identity.package_name, "qmr-desktop");
}

TEST_F(Context, IconsAndPagePattern) {
    ASSERT_TRUE(context.window_icon.has_value());
    EXPECT_EQ(context.window_icon->width, 32u);
    EXPECT_EQ(context.window_icon->height, 32u);
    // 32 × 32 pixels at 4 bytes each gives 4096 bytes.
    ASSERT_EQ(context.window_icon->pixels.size(), 4096u);
    // Starting at 3 and stepping by 4 visits the fourth byte of every pixel, and each must be 255.
    for (std::size_t i = 3; i < 4096; i += 4) ASSERT_EQ(context.window_icon->pixels[i], 255) << i;
    // The mark is not one flat colour.
    const auto& px = context.window_icon->pixels;
    bool varied = false;
    // Each pixel from the second on is compared with the first, and the loop stops at the first
    // one that differs.
    for (std::size_t i = 4; i < px.size() && !varied; i += 4)
        varied = !std::equal(px.begin() + i, px.begin() + i + 4, px.begin());
    EXPECT_TRUE(varied);

    EXPECT_FALSE(context.application_icon.has_value());
    EXPECT_FALSE(context.tray_image.has_value());
    EXPECT_EQ(context.page_pattern, PagePattern::plain);
}

TEST_F(Context, InjectedScriptsAreTheFourFilesInOrder) {
    ASSERT_TRUE(context.injected_scripts.has_value());
    ASSERT_EQ(context.injected_scripts->size(), 4u);
    const char* files[] = {"bridge.js", "autostart.js", "deep_link.js", "notification.js"};
    // Each script must equal its source file in the build's scripts directory byte for byte, at
    // the same position.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ((*context.injected_scripts)[i],
                  read_file(std::string(QMR_SCRIPTS_DIR) + "/" + files[i]))
            << files[i];
}

TEST_F(Context, AuthorityHoldsTheTablesAndTheTableIsMovedIn) {
    ASSERT_TRUE(context.access_authority);
    // 92 keys in the grant table and 13 manifests in the catalogue; the page table still lists all
    // six assets after being moved into the context.
    EXPECT_EQ(context.access_authority->allowed().size(), 92u);
    EXPECT_EQ(context.access_authority->catalogue().manifests().size(), 13u);
    ASSERT_TRUE(context.embedded_pages);
    EXPECT_EQ(context.embedded_pages->iter().size(), 6u);
}

TEST(BuildContext, TwoRunsGiveEqualContexts) {
    ApplicationContext a = build_context(generated_asset_table());
    ApplicationContext b = build_context(generated_asset_table());
    EXPECT_EQ(a.configuration.services, b.configuration.services);
    EXPECT_EQ(a.configuration.app_identifier, b.configuration.app_identifier);
    EXPECT_EQ(a.package_identity.version, b.package_identity.version);
    EXPECT_TRUE(std::ranges::equal(a.window_icon->pixels, b.window_icon->pixels));
    EXPECT_EQ(a.injected_scripts, b.injected_scripts);
    const GrantTable& ga = a.access_authority->allowed();
    const GrantTable& gb = b.access_authority->allowed();
    ASSERT_EQ(ga.size(), gb.size());
    // Equal sizes were asserted first, so ib stays within gb while the two maps are walked in
    // step; only keys and entry counts are compared.
    for (auto ia = ga.begin(), ib = gb.begin(); ia != ga.end(); ++ia, ++ib) {
        EXPECT_EQ(ia->first, ib->first);
        EXPECT_EQ(ia->second.size(), ib->second.size());
    }
}

// A constant that does not parse only comes from a faulty build; it must end the build with
// the report on standard error, never with a partial context.
TEST(BuildContext, FaultyConstantFailsTheBuild) {
    // An unclosed bracket, reported as a faulty label pattern.
    const std::string_view bad_windows[] = {"[main"};
    const generated::GrantEntryConstants bad_glob_entry[] = {
        {.local = true, .url_pattern = {}, .window_patterns = bad_windows, .webview_patterns = {}}};
    const std::string_view main_window[] = {"main"};
    const generated::GrantEntryConstants bad_url_entry[] = {
        {.local = false,
         .url_pattern = "https://exa mple.com/*",
         .window_patterns = main_window,
         .webview_patterns = {}}};
    const generated::GrantConstants bad_glob[] = {{"plugin:app|name", bad_glob_entry}};
    const generated::GrantConstants bad_url[] = {{"plugin:app|name", bad_url_entry}};

    struct Case {
        const char* name;
        generated::ContextConstants constants;
        const char* reported;
    };
    // Each case copies the real constants and breaks one field, so any failure comes from that
    // field alone.
    std::vector<Case> cases;
    cases.push_back({"version", generated::constants(), "package version \"1.0\""});
    cases.back().constants.version_text = "1.0";
    cases.push_back({"glob", generated::constants(), "label pattern \"[main\""});
    cases.back().constants.grants = bad_glob;
    cases.push_back(
        {"url pattern", generated::constants(), "URL pattern \"https://exa mple.com/*\""});
    cases.back().constants.grants = bad_url;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        bool failed = false;
        try {
            // Only the throw matters; if a context is returned instead, failed stays false and the
            // case fails.
            build_context_from(c.constants, generated_asset_table());
        } catch (const BuildFailure& failure) {
            failed = true;
            EXPECT_NE(failure.message.find(c.reported), std::string::npos) << failure.message;
        }
        std::string report = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(failed);
        // The report must carry a stopped-at location and the same text the exception message
        // holds.
        EXPECT_NE(report.find("stopped at "), std::string::npos) << report;
        EXPECT_NE(report.find(c.reported), std::string::npos) << report;
    }
}

}  // namespace
}  // namespace qmr::context
