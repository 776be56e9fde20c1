// The application/x-www-form-urlencoded parser and percent-decoding.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "url/url.hpp"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct FormCase {
    const char* input;
    Pairs expected;
};

class FormParse : public testing::TestWithParam<FormCase> {};

// The pairs come out in input order with duplicates kept. Empty pieces between ampersands are
// dropped. A name without = gets an empty value, and only the first = splits. + becomes a space
// while %2B decodes to a literal +, and a bad escape is kept as written.
TEST_P(FormParse, GivesTheDecodedPairsInOrder) {
    EXPECT_EQ(qmr::url::parse_form_urlencoded(GetParam().input), GetParam().expected)
        << GetParam().input;
}

// Bytes that are not valid UTF-8 after decoding come out as EF BF BD, as for a lone %FF or the
// trailing %C3. A decoded %00 stays an embedded null byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormParse,
    testing::Values(
        FormCase{"", {}}, FormCase{"&&&", {}}, FormCase{"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        FormCase{"&a&=b&c=&", {{"a", ""}, {"", "b"}, {"c", ""}}}, FormCase{"a=b=c", {{"a", "b=c"}}},
        FormCase{"path=%2Fchat%3Froom%3D1", {{"path", "/chat?room=1"}}},
        FormCase{"path=a+b%2Bc", {{"path", "a b+c"}}}, FormCase{"pa%74h=%2F", {{"path", "/"}}},
        FormCase{"path=1&path=2", {{"path", "1"}, {"path", "2"}}},
        FormCase{"x=%zz%4&y=%", {{"x", "%zz%4"}, {"y", "%"}}},
        FormCase{"x=%FF", {{"x", "\xEF\xBF\xBD"}}},
        FormCase{"x=%C3%A9%C3", {{"x", "\xC3\xA9\xEF\xBF\xBD"}}},
        FormCase{"x=%00", {{"x", std::string(1, '\0')}}},
        FormCase{"%E2%82%AC=%e2%82%ac", {{"\xE2\x82\xAC", "\xE2\x82\xAC"}}}));

// Unlike form parsing, percent_decode leaves + alone and keeps %ff as the raw byte with no
// replacement. A % that is not followed by two hex digits is copied as is, as with %2g, %% and the
// trailing %.
TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
    EXPECT_EQ(qmr::url::percent_decode("a%20b+%2g%%41%"), "a b+%2g%A%");
    EXPECT_EQ(qmr::url::percent_decode("%ff"), "\xFF");
}

}  // namespace
