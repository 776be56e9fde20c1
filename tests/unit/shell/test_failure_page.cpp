// The failure page a window shows in place of the engine's, and the waits between the tries of a
// page that could not be reached.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "shell/failure_page.hpp"

namespace qmr::shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FailurePage, NamesTheHostAndEscapesWhatTheFailureBrings) {
    const struct {
        LoadFailure failure;
        const char* heading;
        const char* message;
    } cases[] = {
        {{"https://quillmere.com/chat?room=1", "Could not connect to quillmere.com: refused", true},
         "<h1>Cannot reach quillmere.com</h1>",
         "<p>Could not connect to quillmere.com: refused</p>"},
        {{"https://quillmere.com/", "Unacceptable TLS certificate", false},
         "<h1>Cannot load quillmere.com</h1>",
         "<p>Unacceptable TLS certificate</p>"},
        // What the URL and the message bring is only text on the page.
        {{"foo://x'&y/", "<script>alert(1)</script>", true},
         "<h1>Cannot reach x&#39;&amp;y</h1>",
         "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
        {{"https://<b>\"/", "\"><img src=x>", true},  // does not parse: the URL stands for it
         "<h1>Cannot reach https://&lt;b&gt;&quot;/</h1>",
         "<p>&quot;&gt;&lt;img src=x&gt;</p>"},
        // No host: the URL stands for it.
        {{"data:text/html,<i>", "Cannot show", false},
         "<h1>Cannot load data:text/html,&lt;i&gt;</h1>",
         "<p>Cannot show</p>"},
    };
    for (const auto& c : cases) {
        const std::string html = failure_page_html(c.failure, Color{7, 10, 15, 255});
        EXPECT_NE(html.find(c.heading), std::string::npos) << html;
        EXPECT_NE(html.find(c.message), std::string::npos) << html;
        EXPECT_EQ(html.find("<script"), std::string::npos) << html;
        EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
        EXPECT_EQ(html.find("<img"), std::string::npos) << html;
    }
}

TEST(FailurePage, TextStandsOutOnTheWindowsBackground) {
    const LoadFailure failure{"https://quillmere.com/", "Connection refused", true};
    const struct {
        std::optional<Color> background;
        const char* css;  // what the page's style says of its colours
    } cases[] = {
        {Color{7, 10, 15, 255}, "html{color:#f1f3f5;background-color:#070a0f;}"},
        {Color{255, 255, 255, 255}, "html{color:#111418;background-color:#ffffff;}"},
        {Color{0, 120, 215, 255}, "html{color:#111418;background-color:#0078d7;}"},
        {Color{7, 10, 15, 0}, "html{color:#f1f3f5;}"},  // see-through: the window shows
    };
    for (const auto& c : cases) {
        const std::string html = failure_page_html(failure, c.background);
        EXPECT_NE(html.find(c.css), std::string::npos) << html;
    }
    // Without a background of the window's own, the engine's colours stay.
    EXPECT_EQ(failure_page_html(failure, std::nullopt).find("color:"), std::string::npos);
}

TEST(ReloadWait, DoublesFromTheFirstWaitUpToTheLongest) {
    const ReloadUnreachable reload{nullptr, seconds(3), seconds(60)};
    const milliseconds expected[] = {seconds(3),  seconds(6),  seconds(12), seconds(24),
                                     seconds(48), seconds(60), seconds(60)};
    for (unsigned failures = 1; failures <= std::size(expected); ++failures)
        EXPECT_EQ(reload_wait(reload, failures), expected[failures - 1]) << failures;
    EXPECT_EQ(reload_wait(reload, 4000000000u), seconds(60));
    EXPECT_EQ(reload_wait({nullptr, seconds(90), seconds(60)}, 1), seconds(60));
}

}  // namespace
}  // namespace qmr::shell
