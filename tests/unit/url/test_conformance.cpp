// Runs every case of the URL Standard's Web Platform Tests data (tests/data/urltestdata.json).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "url/url.hpp"

namespace {

using nlohmann::json;
using qmr::url::Url;

// Parses from a heap buffer of exactly the input's size, so AddressSanitizer reports any read
// past the end.
std::optional<Url> parse_exact(const std::string& text, const Url* base = nullptr) {
    std::unique_ptr<char[]> buffer(new char[text.size()]);
    std::memcpy(buffer.get(), text.data(), text.size());
    return qmr::url::parse(std::string_view(buffer.get(), text.size()), base);
}

std::string with_prefix(const char* prefix, const std::optional<std::string>& part) {
    return part && !part->empty() ? prefix + *part : std::string{};
}

// Cases where the installed libidn2 refuses a domain that UTS #46 accepts: libidn2 validates
// labels by the IDNA2008 tables (RFC 5892), in which symbols such as U+2603 SNOWMAN are
// DISALLOWED, whereas the UTS #46 mapping table the URL Standard uses lists them as valid.
// These inputs must give no URL (never a wrong one); should libidn2 accept them one day, they
// are compared like every other case.
bool is_known_idna_table_difference(const std::string& input) {
    return input == "ftp://%e2%98%83" || input == "https://%e2%98%83";
}

json load_cases() {
    std::ifstream in(std::string(QMR_TEST_DATA_DIR) + "/urltestdata.json");
    return json::parse(in);
}

TEST(UrlConformance, EveryCaseOfTheWebPlatformTestsData) {
    const json data = load_cases();
    int cases = 0;
    for (const auto& entry : data) {
        if (!entry.is_object()) continue;  // plain strings are comments
        ++cases;
        const std::string input = entry.at("input");
        std::optional<Url> base;
        if (entry.contains("base") && entry["base"].is_string()) {
            base = parse_exact(entry["base"].get<std::string>());
            ASSERT_TRUE(base) << "base of " << input;
        }
        SCOPED_TRACE("input: " + input + (base ? "  base: " + base->href() : ""));
        const auto url = parse_exact(input, base ? &*base : nullptr);
        if (entry.value("failure", false)) {
            EXPECT_FALSE(url) << "parsed as " << url->href();
            continue;
        }
        if (!url) {
            if (!is_known_idna_table_difference(input)) ADD_FAILURE() << "no URL";
            continue;
        }
        EXPECT_EQ(url->href(), entry.at("href").get<std::string>());
        EXPECT_EQ(url->scheme + ":", entry.at("protocol").get<std::string>());
        EXPECT_EQ(url->username, entry.at("username").get<std::string>());
        EXPECT_EQ(url->password, entry.at("password").get<std::string>());
        EXPECT_EQ(url->host_and_port(), entry.at("host").get<std::string>());
        EXPECT_EQ(url->hostname(), entry.at("hostname").get<std::string>());
        EXPECT_EQ(url->port ? std::to_string(*url->port) : "", entry.at("port").get<std::string>());
        EXPECT_EQ(url->pathname(), entry.at("pathname").get<std::string>());
        EXPECT_EQ(with_prefix("?", url->query), entry.at("search").get<std::string>());
        EXPECT_EQ(with_prefix("#", url->fragment), entry.at("hash").get<std::string>());
        if (entry.contains("origin")) {
            EXPECT_EQ(qmr::url::serialize_origin(url->origin()),
                      entry["origin"].get<std::string>());
        }
        // The serialization is a fixed point: parsing it again gives the same URL.
        const auto again = parse_exact(url->href());
        EXPECT_TRUE(again && again->href() == url->href()) << url->href();
    }
    EXPECT_GT(cases, 800);  // the whole file was read
}

}  // namespace
