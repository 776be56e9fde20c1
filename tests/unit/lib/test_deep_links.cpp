/*
 * Checks the two deep-link helpers against tables of inputs. deep_link_site_path takes an already
 * parsed URL and gives the site path the link asks for, or nothing when it is not one of this
 * program's links. deep_link_event_urls turns an event payload into a list of parsed URLs, or
 * nothing. Each row runs alone, and its input goes into every failure message.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/deep_links.hpp"
#include "url/url.hpp"

namespace qmr {
namespace {

TEST(DeepLinkSitePath, AcceptedLinksAndTheirPaths) {
    const struct {
        const char* link;
        // An empty string here is still a result: the link is accepted, and the later site-path
        // rule decides about the path.
        std::optional<std::string> path;  // nothing: not a deep link
    } cases[] = {
        {"qmr://open?path=%2Fchat%3Froom%3D1", "/chat?room=1"},
        {"qmr://open?path=/x", "/x"},
        {"qmr://open", "/"},
        {"qmr://open?", "/"},
        {"qmr://open?room=1", "/"},
        {"qmr://open?path", ""},  // empty, not "/": the site-path rule refuses it
        {"qmr://open?path=", ""},
        {"qmr://open?path=%2Fa&path=%2Fb", "/a"},
        {"qmr://open?x=1&&path=%2Fb", "/b"},
        {"qmr://open?%70ath=%2Fc", "/c"},
        {"qmr://open?paths=%2Fa&path=%2Fb", "/b"},
        {"qmr://open?path=/a+b", "/a b"},
        {"qmr://open?path=/a%2Bb", "/a+b"},
        {"qmr://open?path=/a#frag", "/a"},
        {"qmr://open?path=/a%23frag", "/a#frag"},
        {"qmr://open?path=%FF", "\xEF\xBF\xBD"},
        {"qmr://open?path=/\xFF\xFE", "/\xEF\xBF\xBD\xEF\xBF\xBD"},  // raw bytes, not UTF-8
        {"qmr://open?path=%2F%2Fevil.net", "//evil.net"},  // refused later by the site-path rule
        {"QMR://open?path=/x", "/x"},
        {"qmr://user:pw@open:99/some/path?path=/x#f", "/x"},
        {"qmr://OPEN?path=/x", std::nullopt},
        {"qmr://%6Fpen?path=/x", std::nullopt},
        {"qmr://opened?path=/x", std::nullopt},
        {"qmr:open?path=/x", std::nullopt},
        {"qmr:///?path=/x", std::nullopt},
        {"qmr:", std::nullopt},
        {"https://open/?path=/x", std::nullopt},
        {"qmrx://open?path=/x", std::nullopt},
    };
    // Every link must first parse as a URL, so each refusal in the table comes from
    // deep_link_site_path and not from url::parse. The rows show the rules. The scheme matches in
    // any case, but the host must be exactly "open", with no encoding. User, port, path and
    // fragment are ignored. The first "path" member wins, "+" reads as a space, and no path member
    // gives "/".
    for (const auto& c : cases) {
        auto parsed = url::parse(c.link);
        ASSERT_TRUE(parsed) << c.link;
        EXPECT_EQ(deep_link_site_path(*parsed), c.path) << c.link;
    }
}

// The whole payload must be a JSON array in which every element is a string that parses as an
// absolute URL. One bad element gives nothing, never a shorter list. So does any other top-level
// value, trailing text, a vertical tab (not JSON white space), non-UTF-8 bytes or 100000 open
// brackets.
TEST(DeepLinkEventUrls, AStrictArrayOfAbsoluteUrlsOrNothing) {
    const struct {
        std::string payload;
        std::optional<std::vector<std::string>> urls;
    } cases[] = {
        {R"(["qmr://open?path=%2Fa"])", std::vector<std::string>{"qmr://open?path=%2Fa"}},
        {" \t\r\n[\"qmr://open\", \"https://example.com/\"] \n",
         std::vector<std::string>{"qmr://open", "https://example.com/"}},
        {"[]", std::vector<std::string>{}},
        {R"(["qmr://open", "no url"])", std::nullopt},
        {R"(["no url", "qmr://open"])", std::nullopt},
        {R"("qmr://open")", std::nullopt},
        {R"(["qmr://open"] x)", std::nullopt},
        {R"(["qmr://open"],)", std::nullopt},
        {"[\"qmr://open\"]\v", std::nullopt},
        {R"([1])", std::nullopt},
        {R"([null])", std::nullopt},
        {R"([["qmr://open"]])", std::nullopt},
        {R"({"url":"qmr://open"})", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
        {"[\"qmr://open?path=\xff\"]", std::nullopt},  // not UTF-8
        {std::string(100000, '['), std::nullopt},
    };
    for (const auto& c : cases) {
        auto urls = deep_link_event_urls(c.payload);
        // Only the first 60 bytes go into messages, so the 100000-bracket row does not flood the
        // output.
        const std::string shown = c.payload.substr(0, 60);
        // Whether a list came back is checked alone first; the contents are compared only when
        // both sides have one.
        ASSERT_EQ(urls.has_value(), c.urls.has_value()) << shown;
        if (!urls) continue;
        std::vector<std::string> hrefs;
        for (const auto& u : *urls) hrefs.push_back(u.href());
        // The serialization of each parsed URL, in payload order.
        std::vector<std::string> expected;
        // The expected texts go through url::parse and href too, so the comparison holds whatever
        // normalization href applies.
        for (const auto& text : *c.urls) expected.push_back(url::parse(text)->href());
        EXPECT_EQ(hrefs, expected) << shown;
    }
}

}  // namespace
}  // namespace qmr
