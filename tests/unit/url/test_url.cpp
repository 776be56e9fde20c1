// The parser's record and helpers as the application uses them, and hostile input.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "url/url.hpp"

namespace {

using qmr::url::parse;
using qmr::url::Url;

// One site path and what resolving it against the service origin must give; a null href means the
// parse must fail, and host_and_port is then never read.
struct ResolveCase {
    const char* input;
    const char* href;  // nullptr: no URL
    const char* host_and_port;
};

class ResolveOnOrigin : public testing::TestWithParam<ResolveCase> {};

// Each case parses against a freshly parsed base; &*base passes a pointer into the optional, which
// the ASSERT has already shown to hold a value.
TEST_P(ResolveOnOrigin, ResolvesSitePathsAgainstTheServiceOrigin) {
    const auto base = parse("https://quillmere.com");
    ASSERT_TRUE(base);
    const auto& c = GetParam();
    const auto url = parse(c.input, &*base);
    if (!c.href) {
        // The streamed href is evaluated only when the expectation fails, that is when the input
        // parsed after all, so an empty result is never dereferenced.
        EXPECT_FALSE(url) << url->href();
        return;
    }
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->host_and_port(), c.host_and_port);
}

// These cases expect several things. Dot segments, percent-encoded ones included, are removed and
// never climb above the root. Spaces are percent-encoded. Tabs and trailing spaces are stripped.
// The default port 443 is dropped while 8443 is kept.
INSTANTIATE_TEST_SUITE_P(
    SitePaths, ResolveOnOrigin,
    testing::Values(
        ResolveCase{"/", "https://quillmere.com/", "quillmere.com"},
        ResolveCase{"/chat?room=1#last", "https://quillmere.com/chat?room=1#last", "quillmere.com"},
        ResolveCase{"/a/../b", "https://quillmere.com/b", "quillmere.com"},
        ResolveCase{"/../x", "https://quillmere.com/x", "quillmere.com"},
        ResolveCase{"/%2e%2E/./y", "https://quillmere.com/y", "quillmere.com"},
        ResolveCase{"/a b", "https://quillmere.com/a%20b", "quillmere.com"},
        ResolveCase{"/a\tb  ", "https://quillmere.com/ab", "quillmere.com"},
        ResolveCase{"/%0A%0D", "https://quillmere.com/%0A%0D", "quillmere.com"},
        // A backslash or removed tab after the first slash names another host.
        ResolveCase{"/\\evil.example/x", "https://evil.example/x", "evil.example"},
        ResolveCase{"/\t/evil.example:8443/", "https://evil.example:8443/", "evil.example:8443"},
        ResolveCase{"//evil.example", "https://evil.example/", "evil.example"},
        ResolveCase{"https://quillmere.com:443/p", "https://quillmere.com/p", "quillmere.com"},
        ResolveCase{"https://quillmere.com:8443/p", "https://quillmere.com:8443/p",
                    "quillmere.com:8443"},
        ResolveCase{"https://[::1", nullptr, nullptr},
        ResolveCase{"https://a b/", nullptr, nullptr}));

TEST(UrlRecord, KeepsTheDeepLinkParts) {
    // The scheme is lowercased, while the query stays percent-encoded exactly as given and the
    // fragment is stored without its '#'.
    const auto link = parse("QMR://OPEN?path=%2Fchat%3Froom%3D1#frag");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->scheme, "qmr");
    EXPECT_EQ(link->hostname(), "OPEN");  // an opaque host keeps its case
    EXPECT_EQ(link->query, "path=%2Fchat%3Froom%3D1");
    EXPECT_EQ(link->fragment, "frag");

    // Without '//' after the scheme there is no host, and the rest is an opaque path.
    const auto no_host = parse("qmr:open?path=/");
    ASSERT_TRUE(no_host);
    EXPECT_FALSE(no_host->host);
    EXPECT_TRUE(no_host->has_opaque_path());

    // An absent query differs from an empty one, and href adds no trailing slash after this host.
    const auto no_query = parse("qmr://open");
    ASSERT_TRUE(no_query);
    EXPECT_FALSE(no_query->query);
    EXPECT_EQ(no_query->href(), "qmr://open");

    // An option, a file path, an empty string and a bare word have no scheme, so without a base
    // each must fail to parse.
    for (const char* word : {"--autostart", "/usr/bin/qmr-desktop", "", "open"}) {
        EXPECT_FALSE(parse(word)) << word;
    }
}

TEST(UrlRecord, GivesOriginsAndPorts) {
    const auto a = parse("https://Quillmere.com:443/x?y");
    const auto b = parse("https://quillmere.com/");
    const auto c = parse("https://quillmere.com:8443/");
    const auto d = parse("qmr://open/");
    ASSERT_TRUE(a && b && c && d);
    // A port equal to the scheme's default is stored as absent, as a's explicit :443 shows, and
    // port_or_default supplies 443 back.
    EXPECT_FALSE(a->port);
    EXPECT_EQ(a->port_or_default(), 443);
    EXPECT_EQ(c->port, 8443);
    EXPECT_EQ(qmr::url::serialize_origin(a->origin()), "https://quillmere.com");
    EXPECT_EQ(qmr::url::serialize_origin(c->origin()), "https://quillmere.com:8443");
    // The opaque origin serializes as "null" and, as the checks below show, is not same-origin
    // even with itself.
    EXPECT_EQ(qmr::url::serialize_origin(d->origin()), "null");
    EXPECT_TRUE(qmr::url::same_origin(a->origin(), b->origin()));
    EXPECT_FALSE(qmr::url::same_origin(a->origin(), c->origin()));
    EXPECT_FALSE(qmr::url::same_origin(d->origin(), d->origin()));
    EXPECT_EQ(a->href(true), "https://quillmere.com/x?y");
}

// Whatever it is given, the parser returns; what it gives back reparses to itself.
void expect_stable(const std::string& input) {
    // A failed parse is an acceptable outcome; only a successful one must round-trip.
    const auto url = parse(input);
    if (!url) return;
    // The href must parse again and serialize to the identical string.
    const auto again = parse(url->href());
    ASSERT_TRUE(again) << url->href();
    EXPECT_EQ(again->href(), url->href()) << "input: " << input;
}

TEST(UrlHostileInput, LongAndMalformedInputsEndWithAValueOrAFailure) {
    // Each input stresses one path: long runs of brackets, dots, digits or labels, port digits far
    // beyond any integer, malformed IPv4 and IPv6 hosts, bytes outside ASCII, and NUL characters
    // kept by building those strings with an explicit length.
    const std::string inputs[] = {
        "http://" + std::string(100000, '['),
        "http://h:" + std::string(10000, '9') + "/",
        "http://h:" + std::string(10000, '0') + "80/",
        "http://h/" + std::string(200000, '.'),
        [] {
            std::string s = "http://h";
            // Fifty thousand "/.." segments, every one of which tries to pop past the root.
            for (int i = 0; i < 50000; ++i) s += "/..";
            return s;
        }(),
        "http://" + std::string(70000, 'a') + "." + std::string(70000, 'b'),
        "http://" + std::string(1000, '.') + "1",
        "http://0x" + std::string(1000, 'f'),
        "http://1.2.3.4.5",
        "http://[::::::::::]",
        "http://[1:2:3:4:5:6:7:8:9]",
        "http://[::1.2.3.4.5]",
        "http://\xC3\xA9" + std::string(300, 'x'),
        "h\xFF\xFE://\xC0\x80/\xED\xA0\x80?\xF4\x90\x80\x80#\xE2\x82",
        std::string("http://a\0b/", 11),
        std::string("sc://\0/", 7),
        "file:" + std::string(10000, '\\'),
        "file://C|/../../..",
        "non-special:" + std::string(5000, '/') + "x",
        "a:/.//p",
        "%",
        "http://%",
        "http://xn--/",
        "http://xn--a.xn--b/",
    };
    for (const auto& input : inputs) expect_stable(input);
}

TEST(UrlHostileInput, RandomInputsReparseToTheSameHref) {
    // The array's last element is its terminating NUL, so pick stops at sizeof kAlphabet - 2 and
    // never appends it.
    static constexpr char kAlphabet[] =
        "aAzZ09:/\\?#@[].%2eEfF-+x \t\n\x01\x7f\xC3\xA9\xE3\x80\x82\xFF";
    // A fixed seed makes every run produce the same 6000 inputs, so a failure can be reproduced.
    std::mt19937 rng(20261217);
    // Lengths run from 0 to 40 inclusive, so some inputs are just the prefix.
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    const char* prefixes[] = {"", "http://", "file:", "sc://", "https://h/", "a:", "file:///"};
    const auto base = parse("https://user:pw@example.com:8080/a/b?q#f");
    const auto file_base = parse("file:///C:/x/y");
    ASSERT_TRUE(base && file_base);
    for (int i = 0; i < 6000; ++i) {
        // Prefixes rotate with i modulo 7, giving each one about 857 inputs.
        std::string input = prefixes[i % std::size(prefixes)];
        for (int n = length(rng); n > 0; --n) input += kAlphabet[pick(rng)];
        expect_stable(input);
        // Each input is also resolved against a base with credentials, port, query and fragment,
        // and against a file base, and every result must be stable too.
        for (const Url* b : {&*base, &*file_base}) {
            if (const auto url = parse(input, b)) expect_stable(url->href());
        }
    }
}

}  // namespace
