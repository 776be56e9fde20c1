// URL patterns and label globs as the command gate uses them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url/pattern.hpp"

namespace {

using qmr::url::Glob;
using qmr::url::UrlPattern;

struct MatchCase {
    const char* pattern;
    const char* url;
    bool matches;
};

class UrlPatternMatch : public testing::TestWithParam<MatchCase> {};

// Both the pattern and the URL must be valid first, so a false result is a real mismatch and not a
// parse failure. The URL parser normalises case, default ports and host forms before matching.
TEST_P(UrlPatternMatch, AcceptsExactlyTheUrlsItNames) {
    const auto& c = GetParam();
    auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << pattern.error();
    auto url = qmr::url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(pattern->matches(*url), c.matches) << c.pattern << " vs " << c.url;
}

// A pattern without a port matches only the scheme's default port, written or implied. The host is
// compared whole, so a subdomain, or a longer name that starts or ends with the host's text, does
// not match. 127.1 matches because the URL parser expands that short IPv4 form to 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    GrantPatterns, UrlPatternMatch,
    testing::Values(
        // The service's origin: any path, query and fragment, on the default port only.
        MatchCase{"https://quillmere.com/*", "https://quillmere.com/", true},
        MatchCase{"https://quillmere.com/*", "https://quillmere.com/chat?room=1#top", true},
        MatchCase{"https://quillmere.com/*", "https://quillmere.com:443/a", true},
        MatchCase{"https://quillmere.com/*", "https://QuillMere.COM/a", true},
        MatchCase{"https://quillmere.com/*", "https://quillmere.com:8443/", false},
        MatchCase{"https://quillmere.com/*", "https://sub.quillmere.com/", false},
        MatchCase{"https://quillmere.com/*", "http://quillmere.com/", false},
        MatchCase{"https://quillmere.com/*", "https://quillmere.com.evil.net/", false},
        MatchCase{"https://quillmere.com/*", "https://evilquillmere.com/", false},
        MatchCase{"https://quillmere.com/*", "wss://quillmere.com/", false},
        MatchCase{"https://quillmere.com:443/*", "https://quillmere.com/", true},
        MatchCase{"https://quillmere.com:443/*", "https://quillmere.com:8443/", false},
        // Development servers: scheme, host and port must all agree.
        MatchCase{"http://localhost:4173/*", "http://localhost:4173/any/path?q=1", true},
        MatchCase{"http://localhost:4173/*", "https://localhost:4173/", false},
        MatchCase{"http://localhost:4173/*", "http://localhost:4175/", false},
        MatchCase{"http://localhost:4173/*", "http://localhost/", false},
        MatchCase{"http://localhost:4174/*", "http://localhost:4173/", false},
        MatchCase{"http://127.0.0.1:4173/*", "http://127.0.0.1:4173/", true},
        MatchCase{"http://127.0.0.1:4173/*", "http://127.1:4173/x", true},
        MatchCase{"http://127.0.0.1:4173/*", "http://127.0.0.2:4173/", false},
        MatchCase{"http://127.0.0.1:4173/*", "http://localhost:4173/", false},
        MatchCase{"http://127.0.0.1:4174/*", "http://127.0.0.1:4174/deep/link", true}));

// A pathname of x does not match x/y, while a trailing * spans any number of segments. Dot
// segments in the pattern are resolved, so /x/../y matches /y. A port * also matches a URL with no
// port. a*a needs at least two a's. IPv6 hosts are compared in normalised form. A non-ASCII
// pattern host is compared in its xn-- form.
INSTANTIATE_TEST_SUITE_P(
    Defaults, UrlPatternMatch,
    testing::Values(
        // Pathname "*" when left out or "/"; search and hash "*" when left out or empty.
        MatchCase{"https://a.com", "https://a.com/x/y?q#h", true},
        MatchCase{"https://a.com/", "https://a.com/x/y", true},
        MatchCase{"https://a.com/x", "https://a.com/x?q=1#h", true},
        MatchCase{"https://a.com/x", "https://a.com/x/y", false},
        MatchCase{"https://a.com/x?", "https://a.com/x?anything", true},
        MatchCase{"https://a.com/x/../y", "https://a.com/y", true},
        MatchCase{"https://a.com/x?q=1", "https://a.com/x?q=1", true},
        MatchCase{"https://a.com/x?q=1", "https://a.com/x?q=2", false},
        MatchCase{"https://a.com/x?q=1", "https://a.com/x", false},
        MatchCase{"https://a.com/x#top", "https://a.com/x#top", true},
        MatchCase{"https://a.com/x#top", "https://a.com/x#end", false},
        // Username and password are wildcards unless given.
        MatchCase{"https://a.com/*", "https://u:p@a.com/", true},
        MatchCase{"https://u@a.com/*", "https://a.com/", false},
        MatchCase{"https://u:p@a.com/*", "https://u:p@a.com/", true},
        // Plain wildcards in other components.
        MatchCase{"https://*.a.com/*", "https://b.a.com/", true},
        MatchCase{"https://*.a.com/*", "https://a.com/", false},
        MatchCase{"http://localhost:*/*", "http://localhost:9/", true},
        MatchCase{"http://localhost:*/*", "http://localhost/", true},
        MatchCase{"*://a.com/*", "wss://a.com/", true},
        MatchCase{"https://a.com/docs/*/edit", "https://a.com/docs/1/2/edit", true},
        MatchCase{"https://a.com/docs/*/edit", "https://a.com/docs/1/view", false},
        MatchCase{"https://a.com/a*a", "https://a.com/a", false},
        MatchCase{"https://a.com/a*a", "https://a.com/aa", true},
        MatchCase{"http://[::1]:8080/*", "http://[0:0::1]:8080/", true},
        MatchCase{"https://b\xC3\xBC"
                  "cher.de/*",
                  "https://xn--bcher-kva.de/", true}));

// Named parameters, regular-expression groups, braces, modifiers and escapes lie outside the
// subset. So do hosts with spaces or an encoded slash, an unclosed IPv6 bracket, a port above
// 65535 or with letters, and an empty host. Each error must quote the refused text.
TEST(UrlPatternCompile, RefusesSyntaxOutsideTheSupportedSubset) {
    for (const char* text :
         {"", "/relative/*", "a.com/*", "https://a.com/:id", "https://a.com/(.*)",
          "https://a.com/{x}?", "https://a.com/a+", "https://a.com/*?", "https://a.com/\\*",
          "https://a b.com/", "https://a.com:99999/*", "https://a.com:8x/*", "https://:4173/*",
          "https://a.com/x?a+b", "https://[::1/*", "https://*.a%2f.com/*", "ht tp://a.com/"}) {
        auto pattern = UrlPattern::compile(text);
        EXPECT_FALSE(pattern) << text;
        // The check on error() runs only when compile really failed, so a wrongly accepted pattern
        // never has error() called on it.
        if (!pattern) {
            EXPECT_NE(pattern.error().find(text), std::string::npos);
        }
    }
}

// text() gives the source back unchanged, and the moved-to pattern still matches, so the compiled
// state moves with it.
TEST(UrlPatternCompile, KeepsItsText) {
    auto pattern = UrlPattern::compile("http://127.0.0.1:4173/*");
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->text(), "http://127.0.0.1:4173/*");
    UrlPattern moved = std::move(*pattern);
    EXPECT_TRUE(moved.matches(*qmr::url::parse("http://127.0.0.1:4173/x")));
}

struct GlobCase {
    const char* glob;
    const char* label;
    bool matches;
};

class GlobMatch : public testing::TestWithParam<GlobCase> {};

// The glob must match the whole label with exact case. ? takes one character, so a two-byte UTF-8
// character counts as one.
TEST_P(GlobMatch, MatchesTheWholeLabelCaseSensitively) {
    const auto& c = GetParam();
    auto glob = Glob::compile(c.glob);
    ASSERT_TRUE(glob) << glob.error();
    EXPECT_EQ(glob->matches(c.label), c.matches) << c.glob << " vs " << c.label;
}

// A ] right after [ is a class member, [*] makes * a literal, and [!a] negates the class. The last
// case must be false because the label has no b at all.
INSTANTIATE_TEST_SUITE_P(
    Labels, GlobMatch,
    testing::Values(GlobCase{"main", "main", true}, GlobCase{"main", "Main", false},
                    GlobCase{"main", "main2", false}, GlobCase{"main", "mai", false},
                    GlobCase{"main", " main", false}, GlobCase{"settings", "settings", true},
                    GlobCase{"settings", "main", false}, GlobCase{"", "", true},
                    GlobCase{"", "x", false}, GlobCase{"*", "", true},
                    GlobCase{"*", "anything", true}, GlobCase{"win-*", "win-", true},
                    GlobCase{"win-*", "win-12", true}, GlobCase{"win-*", "wi-12", false},
                    GlobCase{"*-view", "a-b-view", true}, GlobCase{"*a*b", "xaxxb", true},
                    GlobCase{"*a*b", "xaxxbx", false}, GlobCase{"w?n", "win", true},
                    GlobCase{"w?n", "wn", false}, GlobCase{"w?n", "w\xC3\xA9n", true},
                    GlobCase{"[a-c]x", "bx", true}, GlobCase{"[a-c]x", "dx", false},
                    GlobCase{"[abc]", "c", true}, GlobCase{"[!a]x", "ax", false},
                    GlobCase{"[!a]x", "bx", true}, GlobCase{"[]]", "]", true},
                    GlobCase{"[*]", "*", true}, GlobCase{"[*]", "a", false},
                    GlobCase{"a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false}));

// A class must be closed, and a range must run forward: z-a is refused at compile time.
TEST(GlobCompile, RefusesUnclosedOrBackwardClasses) {
    for (const char* text : {"[abc", "x[", "[!", "[z-a]"}) {
        EXPECT_FALSE(Glob::compile(text)) << text;
    }
}

}  // namespace
