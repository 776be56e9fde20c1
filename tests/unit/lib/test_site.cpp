#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/site.hpp"
#include "temp_config.hpp"

namespace qmr {
namespace {

// The origin as the build supplies it: "https://<host>" with nothing after the host.
std::string root() {
    return std::string(SITE_ORIGIN);
}
std::string host() {
    return site_origin_url().hostname();
}

TEST(SiteOrigin, ParsesAsHttpsOriginWithRootPath) {
    const url::Url& origin = site_origin_url();
    EXPECT_EQ(origin.scheme, "https");
    EXPECT_FALSE(origin.port.has_value());
    EXPECT_EQ(origin.href(), root() + "/");
    EXPECT_EQ(&origin, &site_origin_url());  // parsed once
}

struct PathCase {
    std::string path;
    std::optional<std::string> href;  // nothing: refused
};

TEST(PathUrl, AcceptsOnlyPathsThatStayOnTheOrigin) {
    const std::vector<PathCase> cases = {
        // The tests on the raw text.
        {"", std::nullopt},
        {"chat", std::nullopt},
        {"https://evil.example/", std::nullopt},
        {"//evil.example/x", std::nullopt},
        {"//", std::nullopt},
        {"/a\n", std::nullopt},
        {"/a\rb", std::nullopt},
        {"/\n/evil.example", std::nullopt},
        {"\n/a", std::nullopt},
        // Ordinary paths, resolved.
        {"/", root() + "/"},
        {"/inbox?tab=2#top", root() + "/inbox?tab=2#top"},
        {"/a/../b", root() + "/b"},
        {"/../x", root() + "/x"},
        {"/./a/./b/", root() + "/a/b/"},
        {"/a b", root() + "/a%20b"},
        {"/%0A%0d", root() + "/%0A%0d"},
        {"/\xC3\xA9", root() + "/%C3%A9"},
        {"/x ", root() + "/x"},  // trailing spaces are stripped
        {"/a\tb", root() + "/ab"},
        {"/?q=a b", root() + "/?q=a%20b"},
        // A backslash or a tab after the slash makes the rest name a host of its own.
        {"/\\evil.example", std::nullopt},
        {"/\\evil.example/inbox", std::nullopt},
        {"/\t/evil.example/", std::nullopt},
        {"/\t\\evil.example", std::nullopt},
        {"/\\user:pw@evil.example/", std::nullopt},
        {"/\\" + host() + ".evil.example/", std::nullopt},
        {"/\\" + host() + ":8443/", std::nullopt},
        {"/\\" + host() + ":443/a", root() + "/a"},  // the default port is the origin's
        {"/\\" + host() + "/a", root() + "/a"},
        {"/\\EVIL.example", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = path_url(c.path);
        if (c.href) {
            ASSERT_TRUE(got.has_value()) << "path " << c.path;
            EXPECT_EQ(got->href(), *c.href) << "path " << c.path;
        } else {
            EXPECT_FALSE(got.has_value()) << "path " << c.path << " -> " << got->href();
        }
    }
}

class MainWindowNavigation : public ::testing::Test {
  protected:
    testing::TestApp test_app;
    shell::AppHandle app = test_app.handle();
};

TEST_F(MainWindowNavigation, RefusedPathIsInvalidEvenWithoutWindow) {
    for (const std::string path : {"", "chat", "//evil.example", "/a\n", "/\\evil.example"}) {
        const auto navigated = navigate_main(app, path);
        ASSERT_FALSE(navigated.has_value()) << path;
        EXPECT_EQ(navigated.error(), "Invalid QMR path") << path;
    }
}

TEST_F(MainWindowNavigation, ValidPathWithoutWindowIsUnavailable) {
    const auto navigated = navigate_main(app, "/inbox");
    ASSERT_FALSE(navigated.has_value());
    EXPECT_EQ(navigated.error(), "Main window is not available");
    show_main(app);  // no window: nothing happens, nothing is reported
}

}  // namespace
}  // namespace qmr
