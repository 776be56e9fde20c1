#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <set>

#include "shell/local_pages.hpp"

namespace lp = qmr::shell::local_pages;

namespace {

const std::set<std::string, std::less<>> kTable = {"/settings.html", "/settings.js",
                                                   "/docs/index.html", "/a b.css"};

std::optional<std::string> resolve(std::string_view path) {
    return lp::resolve_asset_path(path, [](std::string_view key) { return kTable.contains(key); });
}

TEST(LocalPagesResolve, CandidatesInOrder) {
    struct Case {
        std::string_view request;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"/settings.html", "/settings.html"},
        {"/settings.html/", "/settings.html"},  // one trailing slash removed
        {"/settings", "/settings.html"},        // then path + ".html"
        {"/settings/", "/settings.html"},
        {"/docs", "/docs/index.html"},  // then path + "/index.html"
        {"/docs/", "/docs/index.html"},
        {"/a%20b.css", "/a b.css"},  // percent-decoded
        {"/settings%2Ejs", "/settings.js"},
        {"settings.js", "/settings.js"},     // no leading slash
        {"//settings.js", std::nullopt},     // only one leading slash removed
        {"/settings.html//", std::nullopt},  // only one trailing slash removed
        {"/", std::nullopt},                 // "index.html", which the table lacks
        {"", std::nullopt},
        {"/missing.png", std::nullopt},
        {"/../settings.html", std::nullopt},  // no path arithmetic: an unknown key
        {"/%2E%2E/settings.html", std::nullopt},
        {"/docs/../settings.html", std::nullopt},
        {"/settings.html%00", std::nullopt},
        {"/%zz", std::nullopt},  // malformed escape kept as is
    };
    for (const auto& c : cases) EXPECT_EQ(resolve(c.request), c.key) << c.request;
}

TEST(LocalPagesResolve, FallsBackToIndexWhenPresent) {
    auto exists = [](std::string_view key) { return key == "/index.html"; };
    EXPECT_EQ(lp::resolve_asset_path("/", exists), "/index.html");
    EXPECT_EQ(lp::resolve_asset_path("/anything/else", exists), "/index.html");
}

TEST(LocalPagesContentType, ByKind) {
    EXPECT_EQ(lp::content_type_for("/settings.html"), "text/html");
    EXPECT_EQ(lp::content_type_for("/settings.js"), "text/javascript");
    EXPECT_EQ(lp::content_type_for("/settings.css"), "text/css");
    EXPECT_EQ(lp::content_type_for("/app-icon.png"), "image/png");
    EXPECT_EQ(lp::content_type_for("/manrope-latin-variable.woff2"), "font/woff2");
    EXPECT_EQ(lp::content_type_for("/notes.txt"), "application/octet-stream");
    EXPECT_EQ(lp::content_type_for("/html"), "application/octet-stream");
}

constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'";
constexpr std::string_view kHash = "'sha256-AAAABBBBCCCCDDDDEEEEFFFFGGGGHHHHIIIIJJJJKKK='";

TEST(LocalPagesPolicy, ScriptHashAddedToScriptSrcOnly) {
    EXPECT_EQ(lp::complete_policy(kPolicy, {}, {}, {kHash}),
              "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self' " +
                  std::string(kHash));
}

TEST(LocalPagesPolicy, NothingToAddLeavesThePolicyAsWritten) {
    EXPECT_EQ(lp::complete_policy(kPolicy, {}, {}, {}), kPolicy);
    EXPECT_EQ(lp::complete_policy("default-src 'none'", {}, {}, {}), "default-src 'none'");
}

TEST(LocalPagesPolicy, NoncesThenHashesAndSelfWhenMissing) {
    EXPECT_EQ(lp::complete_policy("default-src 'none';  script-src https://cdn.example",
                                  {7, 18446744073709551615u}, {42}, {kHash}),
              "default-src 'none'; script-src https://cdn.example 'self' 'nonce-7' "
              "'nonce-18446744073709551615' " +
                  std::string(kHash) + "; style-src 'self' 'nonce-42'");
}

TEST(LocalPagesPolicy, MissingDirectivesAreCreated) {
    EXPECT_EQ(lp::complete_policy("", {1}, {}, {}), "script-src 'self' 'nonce-1'");
    EXPECT_EQ(
        lp::complete_policy("img-src data:;", {}, {2}, {kHash}),
        "img-src data:; script-src 'self' " + std::string(kHash) + "; style-src 'self' 'nonce-2'");
}

TEST(LocalPagesPolicy, DirectiveNamesMatchWhateverTheirCase) {
    EXPECT_EQ(lp::complete_policy("Script-Src 'self'; script-src 'none'", {3}, {}, {}),
              "Script-Src 'self' 'nonce-3'; script-src 'none'");
}

TEST(LocalPagesNonces, EachPlaceholderGetsAFreshNonceOfItsKind) {
    std::uint64_t next = 100;
    auto page = lp::fill_nonces(
        "<script nonce=\"__QMR_SCRIPT_NONCE__\"></script><style nonce=\"__QMR_STYLE_NONCE__\">"
        "</style><script nonce=\"__QMR_SCRIPT_NONCE__\"></script>",
        [&] { return next++; });
    EXPECT_EQ(page.html,
              "<script nonce=\"100\"></script><style nonce=\"101\"></style><script "
              "nonce=\"102\"></script>");
    EXPECT_EQ(page.script_nonces, (std::vector<std::uint64_t>{100, 102}));
    EXPECT_EQ(page.style_nonces, (std::vector<std::uint64_t>{101}));

    auto plain = lp::fill_nonces("<p>__QMR_SCRIPT_NONCE_</p>", [] { return 1u; });
    EXPECT_EQ(plain.html, "<p>__QMR_SCRIPT_NONCE_</p>");
    EXPECT_TRUE(plain.script_nonces.empty());
}

TEST(LocalPagesNonces, RandomNoncesDiffer) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 16; ++i) seen.insert(lp::random_nonce());
    EXPECT_GT(seen.size(), 14u);
}

TEST(LocalPagesBrotli, RoundTripAndCorruptInput) {
    std::string plain;
    for (int i = 0; i < 50000; ++i) plain += static_cast<char>('a' + (i * 7919) % 26);
    std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(plain.size()));
    std::size_t size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_TEXT, plain.size(),
                                      reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                      packed.data()));
    packed.resize(size);
    EXPECT_EQ(lp::brotli_decompress(packed), plain);

    auto truncated = std::span<const std::uint8_t>(packed).first(packed.size() / 2);
    EXPECT_FALSE(lp::brotli_decompress(truncated).has_value());
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00};
    EXPECT_FALSE(lp::brotli_decompress(garbage).has_value());
}

}  // namespace
