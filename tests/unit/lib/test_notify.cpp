/*
 * Checks the notification helpers. clean_notification_text trims leading and trailing Unicode
 * white space, then cuts the text to a limit counted in scalar values. notification_request builds
 * on it: it refuses an empty title or body, chooses sound or silence, and attaches a "path" extra
 * only for an on-site path, passed on unchanged. The tables fix which code points count as white
 * space. They also show that a cut never splits a multi-byte character but may split a letter
 * built with a combining mark.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/commands.hpp"

namespace qmr {
namespace {

// Joins count copies of unit; a count of 0 gives the empty string.
std::string repeat(const std::string& unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// One row: a label for failure messages, the raw text, the limit in scalar values and the exact
// bytes expected.
struct CleanCase {
    std::string name;
    std::string input;
    std::size_t limit;
    std::string expected;
};

TEST(NotificationText, TrimsWhiteSpaceAndCutsByScalarValues) {
    const std::string nbsp = "\xC2\xA0";             // U+00A0
    const std::string next_line = "\xC2\x85";        // U+0085
    const std::string ideographic = "\xE3\x80\x80";  // U+3000
    const std::string line_sep = "\xE2\x80\xA8";     // U+2028
    const std::string ogham = "\xE1\x9A\x80";        // U+1680
    const std::string narrow = "\xE2\x80\xAF";       // U+202F
    const std::string zero_width = "\xE2\x80\x8B";   // U+200B, not white space
    const std::string bom = "\xEF\xBB\xBF";          // U+FEFF, not white space
    const std::string grin = "\xF0\x9F\x98\x80";     // U+1F600, four bytes
    const std::string e_acute = "e\xCC\x81";         // e + combining acute: two scalar values

    // Trimming takes Unicode white space, not only ASCII: U+0085, U+2028, U+2029, U+1680, U+205F
    // and U+2000 to U+200A go, while U+200B and U+FEFF stay. The cut counts scalar values, not
    // bytes. 90 four-byte characters (360 bytes) pass whole, and 89 letters plus e with a
    // combining accent keep only the e. Trimming comes first, so 100 leading spaces do not use up
    // the limit.
    const std::vector<CleanCase> cases = {
        {"ascii spaces", "  word  ", 90, "word"},
        {"line feeds", "\n\nbody text\n", 280, "body text"},
        {"all ascii white space", "\t\n\v\f\r x \r\f\v\n\t", 90, "x"},
        {"only white space", " \t\n ", 90, ""},
        {"empty", "", 90, ""},
        {"unicode white space", nbsp + next_line + ideographic + "x" + line_sep + ogham + narrow,
         90, "x"},
        {"en quad to hair space", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\x89", 90, "x"},
        {"paragraph separator and math space", "\xE2\x80\xA9x\xE2\x81\x9F", 90, "x"},
        {"zero width space stays", zero_width, 90, zero_width},
        {"byte order mark stays", bom + "x" + bom, 90, bom + "x" + bom},
        {"inner breaks stay", " a\nb\r\nc ", 90, "a\nb\r\nc"},
        {"91 letters", repeat("a", 91), 90, repeat("a", 90)},
        {"90 four-byte characters", repeat(grin, 90), 90, repeat(grin, 90)},
        {"91 four-byte characters", repeat(grin, 91), 90, repeat(grin, 90)},
        {"cut keeps a space at the end", repeat("a", 89) + " b", 90, repeat("a", 89) + " "},
        {"cut splits a combined letter", repeat("a", 89) + e_acute, 90, repeat("a", 89) + "e"},
        {"trimmed before cut", repeat(" ", 100) + repeat("b", 95) + " ", 90, repeat("b", 90)},
        {"body limit", repeat("\xC3\xA9", 300), 280, repeat("\xC3\xA9", 280)},
        {"invalid bytes are kept", " \xFF\xC3 ", 90, "\xFF\xC3"},
    };
    // Each row runs alone, with its label on failure, so one bad row does not hide the others.
    for (const auto& c : cases) {
        EXPECT_EQ(clean_notification_text(c.input, c.limit), c.expected) << c.name;
    }
}

// A title or body that trims to nothing gives no request, even with a valid path. A zero-width
// space is not white space, so it alone still gives a request.
TEST(NotificationRequest, EmptyTitleOrBodyGivesNothing) {
    EXPECT_FALSE(notification_request(true, " \n", "body", std::nullopt).has_value());
    EXPECT_FALSE(notification_request(true, "title", "\t\xE3\x80\x80", std::nullopt).has_value());
    EXPECT_FALSE(notification_request(true, "", "", "/inbox").has_value());
    EXPECT_TRUE(notification_request(true, "\xE2\x80\x8B", "b", std::nullopt).has_value());
}

// With sound, the sound name is "default" and silent is false. Without sound, sound is empty and
// silent is true. Title and body are trimmed as in clean_notification_text.
TEST(NotificationRequest, SoundOrSilent) {
    const auto with_sound = notification_request(true, "  Title ", "\n\nBody\n", std::nullopt);
    ASSERT_TRUE(with_sound.has_value());
    EXPECT_EQ(with_sound->title, "Title");
    EXPECT_EQ(with_sound->body, "Body");
    EXPECT_EQ(with_sound->sound, "default");
    EXPECT_FALSE(with_sound->silent);
    EXPECT_FALSE(with_sound->extra.has_value());

    const auto silent = notification_request(false, "Title", "Body", std::nullopt);
    ASSERT_TRUE(silent.has_value());
    EXPECT_FALSE(silent->sound.has_value());
    EXPECT_TRUE(silent->silent);
}

// In these rows, only a path that starts with one "/" and holds no line break or backslash is
// kept. It is kept as received, so "/a/../b" is not normalized. Empty, missing, scheme-relative,
// absolute and relative paths all leave the extra out.
TEST(NotificationRequest, PathTravelsOnlyWhenOnTheSiteAndAsReceived) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"/inbox?tab=2", true},
        {"/a/../b", true},
        {"/", true},
        {std::nullopt, false},
        {"", false},
        {"//evil.example/x", false},
        {"https://evil.example/", false},
        {"/a\nb", false},
        {"/\\evil.example", false},
        {"inbox", false},
    };
    for (const auto& [path, kept] : cases) {
        const auto request = notification_request(true, "t", "b", path);
        ASSERT_TRUE(request.has_value());
        // A refused path must leave the extra empty, not carry an empty or altered value, while
        // the notification itself still goes out.
        ASSERT_EQ(request->extra.has_value(), kept) << path.value_or("(none)");
        if (kept) {
            EXPECT_EQ(request->extra->first, "path");
            // The extra is a key and value pair; the value is the path as a JSON string.
            EXPECT_EQ(request->extra->second, nlohmann::json(*path));
        }
    }
}

}  // namespace
}  // namespace qmr
