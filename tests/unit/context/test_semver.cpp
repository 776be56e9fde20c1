/*
 * Tests `Version::parse` against accepted and rejected strings. Each accepted string must produce
 * the expected fields, in the order major, minor, patch, pre-release and build metadata, and must
 * print back unchanged through `to_string`. Each rejected string must fail with a non-empty error
 * message.
 */
#include <gtest/gtest.h>

#include "context/semver.hpp"

namespace qmr::context {
namespace {

TEST(Version, ParsesAndPrintsBack) {
    struct Case {
        const char* text;
        Version expected;
    };
    // The accepted cases include hyphens inside pre-release identifiers, numeric identifiers in
    // both suffixes, and the largest 64-bit major number, 18446744073709551615.
    const Case cases[] = {
        {"1.0.1", {1, 0, 1, "", ""}},
        {"0.0.0", {0, 0, 0, "", ""}},
        {"10.20.30", {10, 20, 30, "", ""}},
        {"1.0.0-alpha", {1, 0, 0, "alpha", ""}},
        {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
        {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
        {"1.0.0-x-y-z.--", {1, 0, 0, "x-y-z.--", ""}},
        {"1.0.0+20130313144700", {1, 0, 0, "", "20130313144700"}},
        {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
        {"1.0.0+001", {1, 0, 0, "", "001"}},  // leading zeros are fine in build metadata
        {"1.0.0-rc.1+build.1-2", {1, 0, 0, "rc.1", "build.1-2"}},
        {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = Version::parse(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, c.expected);
        EXPECT_EQ(parsed->to_string(), c.text);
    }
}

TEST(Version, RejectsWhatIsNotASemanticVersion) {
    // The rejected cases cover a missing or extra component, a leading zero in a numeric part or a
    // numeric pre-release identifier, an empty suffix or identifier, surrounding spaces, a "v"
    // prefix, a non-ASCII or underscore character, and a major number that overflows 64 bits.
    const char* cases[] = {
        "",
        "1",
        "1.0",
        "1.0.1.2",
        "01.0.0",
        "1.00.0",
        "1.0.01",
        "v1.0.0",
        "1.0.0-",
        "1.0.0+",
        "1.0.0-a..b",
        "1.0.0-01",
        "1.0.0-a_b",
        "1.0.0+a..b",
        " 1.0.0",
        "1.0.0 ",
        "1..0",
        "-1.0.0",
        "1.0.x",
        "1.0.0-ä",
        "18446744073709551616.0.0",  // one past 64 bits
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto parsed = Version::parse(text);
        EXPECT_FALSE(parsed.has_value());
        // `error()` is read only after a failed parse, where it is sure to hold a message.
        if (!parsed) {
            EXPECT_FALSE(parsed.error().empty());
        }
    }
}

}  // namespace
}  // namespace qmr::context
