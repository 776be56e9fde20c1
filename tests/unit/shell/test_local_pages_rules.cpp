/*
 * Checks the rules behind the embedded local pages: resolving a request path to an asset key,
 * choosing a content type, completing a content security policy with nonces and hashes, filling
 * nonce placeholders, drawing a nonce from the random source, serving through find_asset, and
 * brotli decompression. The random-source tests share the global random_script, which
 * scripted_random reads on every call, so each test points it at a script of its own and sets it
 * back to null afterwards.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "common/os_error.hpp"
#include "context/context.hpp"
#include "shell/local_pages.hpp"

namespace lp = qmr::shell::local_pages;

namespace {

// std::less<> makes the comparator transparent, so contains() can look up the std::string_view
// that the predicate receives.
const std::set<std::string, std::less<>> kTable = {"/settings.html", "/settings.js",
                                                   "/docs/index.html", "/a b.css"};

std::optional<std::string> resolve(std::string_view path) {
    return lp::resolve_asset_path(path, [](std::string_view key) { return kTable.contains(key); });
}

// Traced for "/settings/": the exact form is not in kTable, removing the one trailing slash gives
// "/settings", also absent, and appending ".html" gives "/settings.html", which is. Dot segments
// and decoded NULs are never reduced, so those rows only ever name keys the table lacks.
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

// With "/index.html" present, any unmatched path falls back to it, even one with several segments;
// against kTable, "/" gives nullopt only because that key is missing.
TEST(LocalPagesResolve, FallsBackToIndexWhenPresent) {
    auto exists = [](std::string_view key) { return key == "/index.html"; };
    EXPECT_EQ(lp::resolve_asset_path("/", exists), "/index.html");
    EXPECT_EQ(lp::resolve_asset_path("/anything/else", exists), "/index.html");
}

// The type comes from the extension alone: "/html" has no dot and so no extension, and an unknown
// extension such as ".txt" gets application/octet-stream.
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

// The arguments are the policy, script nonces, style nonces and hashes; a lone hash goes to the
// end of script-src, and style-src stays as written.
TEST(LocalPagesPolicy, ScriptHashAddedToScriptSrcOnly) {
    EXPECT_EQ(lp::complete_policy(kPolicy, {}, {}, {kHash}),
              "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self' " +
                  std::string(kHash));
}

TEST(LocalPagesPolicy, NothingToAddLeavesThePolicyAsWritten) {
    EXPECT_EQ(lp::complete_policy(kPolicy, {}, {}, {}), kPolicy);
    EXPECT_EQ(lp::complete_policy("default-src 'none'", {}, {}, {}), "default-src 'none'");
}

// Traced: the doubled space after the first ';' becomes one. script-src lacks 'self', so 'self'
// comes before the nonces, which keep their order, and the hash follows them. With no style-src
// present, one is appended with 'self' and 'nonce-42'. The largest std::uint64_t prints in full as
// an unsigned decimal.
TEST(LocalPagesPolicy, NoncesThenHashesAndSelfWhenMissing) {
    EXPECT_EQ(lp::complete_policy("default-src 'none';  script-src https://cdn.example",
                                  {7, 18446744073709551615u}, {42}, {kHash}),
              "default-src 'none'; script-src https://cdn.example 'self' 'nonce-7' "
              "'nonce-18446744073709551615' " +
                  std::string(kHash) + "; style-src 'self' 'nonce-42'");
}

// Only a directive with something to hold is created. The trailing ';' of "img-src data:;" leaves
// no empty directive, and a hash alone is enough to create script-src.
TEST(LocalPagesPolicy, MissingDirectivesAreCreated) {
    EXPECT_EQ(lp::complete_policy("", {1}, {}, {}), "script-src 'self' 'nonce-1'");
    EXPECT_EQ(
        lp::complete_policy("img-src data:;", {}, {2}, {kHash}),
        "img-src data:; script-src 'self' " + std::string(kHash) + "; style-src 'self' 'nonce-2'");
}

// Names compare case-insensitively, and only the first matching directive gets the nonce; the
// later "script-src 'none'" is left as written.
TEST(LocalPagesPolicy, DirectiveNamesMatchWhateverTheirCase) {
    EXPECT_EQ(lp::complete_policy("Script-Src 'self'; script-src 'none'", {3}, {}, {}),
              "Script-Src 'self' 'nonce-3'; script-src 'none'");
}

// The generator runs once per placeholder, in document order, so 100, 101 and 102 go to the first
// script, the style and the second script, and the numbers are then split by kind. A near miss one
// underscore short takes no nonce.
TEST(LocalPagesNonces, EachPlaceholderGetsAFreshNonceOfItsKind) {
    std::uint64_t next = 100;
    auto page = lp::fill_nonces(
        "<script nonce=\"__QMR_SCRIPT_NONCE__\"></script><style nonce=\"__QMR_STYLE_NONCE__\">"
        "</style><script nonce=\"__QMR_SCRIPT_NONCE__\"></script>",
        [&] -> qmr::Result<std::uint64_t> { return next++; });
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->html,
              "<script nonce=\"100\"></script><style nonce=\"101\"></style><script "
              "nonce=\"102\"></script>");
    EXPECT_EQ(page->script_nonces, (std::vector<std::uint64_t>{100, 102}));
    EXPECT_EQ(page->style_nonces, (std::vector<std::uint64_t>{101}));

    auto plain = lp::fill_nonces("<p>__QMR_SCRIPT_NONCE_</p>",
                                 [] -> qmr::Result<std::uint64_t> { return 1u; });
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->html, "<p>__QMR_SCRIPT_NONCE_</p>");
    EXPECT_TRUE(plain->script_nonces.empty());
}

// The real source is used here. Asking for at least 15 distinct values out of 16 allows one chance
// repeat but still fails a source that returns a constant.
TEST(LocalPagesNonces, RandomNoncesDiffer) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 16; ++i) seen.insert(lp::random_nonce().value());
    EXPECT_GT(seen.size(), 14u);
}

// Stand-ins for the system's random source: each gives one outcome per call, in order.
struct RandomScript {
    std::vector<int> outcomes;  // > 0: that many bytes of 0xab; 0: nothing; < 0: fails, -errno
    std::size_t next = 0;
};
// A plain function pointer cannot capture, so scripted_random reaches its script through this
// global, and the global must point at a live script whenever the function can be called.
RandomScript* random_script = nullptr;

// Takes getrandom's parameters and answers the same way, with a byte count or with -1 and errno
// set. A call past the end of the script fails the test and gets EFAULT instead of a read past the
// vector.
ssize_t scripted_random(void* buffer, std::size_t length, unsigned int) {
    auto& script = *random_script;
    if (script.next == script.outcomes.size()) {
        ADD_FAILURE() << "asked again after " << script.next << " calls";
        errno = EFAULT;
        return -1;
    }
    const int outcome = script.outcomes[script.next++];
    if (outcome < 0) {
        errno = -outcome;
        return -1;
    }
    // In the case {3, -EINTR, -EINTR, 5}, the first call yields 3 bytes and, after two
    // interruptions, the last yields 5, which together make the 8 a nonce needs.
    const auto n = std::min<std::size_t>(length, static_cast<std::size_t>(outcome));
    std::memset(buffer, 0xab, n);
    return static_cast<ssize_t>(n);
}

TEST(LocalPagesNonces, TheRandomSourcesFailureIsHandedOnNotWaitedFor) {
    struct Case {
        const char* name;
        std::vector<int> outcomes;
        qmr::Result<std::uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"all at once", {8}, 0xababababababababull},
        {"in pieces, interrupted between", {3, -EINTR, -EINTR, 5}, 0xababababababababull},
        {"no entropy source yet", {-ENOSYS}, qmr::fail(qmr::os_error_text(ENOSYS))},
        {"refused by a filter after a first piece",
         {2, -EPERM},
         qmr::fail(qmr::os_error_text(EPERM))},
        {"would block", {-EAGAIN}, qmr::fail(qmr::os_error_text(EAGAIN))},
        {"nothing given", {0}, qmr::fail(qmr::os_error_text(EIO))},
    };
    for (const auto& c : cases) {
        RandomScript script{c.outcomes};
        random_script = &script;
        EXPECT_EQ(lp::random_nonce(&scripted_random), c.expected) << c.name;
        EXPECT_EQ(script.next, c.outcomes.size()) << c.name;
    }
    random_script = nullptr;
}

std::vector<std::uint8_t> brotli(std::string_view plain) {
    std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(plain.size()));
    std::size_t size = packed.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_TEXT, plain.size(),
                                      reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                      packed.data()));
    packed.resize(size);
    return packed;
}

// For a page with a placeholder, find_asset draws a nonce and puts it in both the body and the
// policy. If the source fails, the result is an error with the system's text rather than a page
// without a nonce.
TEST(LocalPagesServe, APageWithoutRandomNoncesIsAnErrorWithTheSystemsText) {
    const auto page = brotli("<script nonce=\"__QMR_SCRIPT_NONCE__\"></script>");
    const auto style = brotli("p {}");
    qmr::context::ApplicationContext context;
    context.embedded_pages = std::make_unique<const qmr::context::EmbeddedAssetTable>(
        std::map<std::string, qmr::context::EmbeddedAssetTable::Bytes, std::less<>>{
            {"/page.html", page}, {"/page.css", style}},
        std::vector<std::string_view>{},
        std::map<std::string, std::vector<std::string_view>, std::less<>>{});
    context.configuration.application.security.content_security_policy = "script-src 'self'";

    RandomScript broken{{-ENOSYS}};
    random_script = &broken;
    auto failed = lp::find_asset(context, "qmr-app://local/page.html", &scripted_random);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), qmr::os_error_text(ENOSYS));

    // What needs no nonce is served, and what is not there is not found, source or not.
    RandomScript untouched{{}};
    random_script = &untouched;
    auto css = lp::find_asset(context, "qmr-app://local/page.css", &scripted_random);
    ASSERT_TRUE(css.has_value()) << css.error();
    ASSERT_TRUE(css->has_value());
    EXPECT_EQ((*css)->body, "p {}");
    auto missing = lp::find_asset(context, "qmr-app://local/nothing.html", &scripted_random);
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_FALSE(missing->has_value());

    RandomScript working{{8}};
    random_script = &working;
    auto served = lp::find_asset(context, "qmr-app://local/page.html", &scripted_random);
    // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
    // global pointing at a script that no longer exists.
    random_script = nullptr;
    ASSERT_TRUE(served.has_value()) << served.error();
    ASSERT_TRUE(served->has_value());
    const std::string nonce = std::to_string(0xababababababababull);
    EXPECT_EQ((*served)->body, "<script nonce=\"" + nonce + "\"></script>");
    EXPECT_EQ((*served)->policy, "script-src 'self' 'nonce-" + nonce + "'");
}

TEST(LocalPagesBrotli, RoundTripAndCorruptInput) {
    std::string plain;
    for (int i = 0; i < 50000; ++i) plain += static_cast<char>('a' + (i * 7919) % 26);
    const auto packed = brotli(plain);
    EXPECT_EQ(lp::brotli_decompress(packed), plain);

    // Half a valid stream and five arbitrary bytes must both give no value rather than partial
    // output.
    auto truncated = std::span<const std::uint8_t>(packed).first(packed.size() / 2);
    EXPECT_FALSE(lp::brotli_decompress(truncated).has_value());
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00};
    EXPECT_FALSE(lp::brotli_decompress(garbage).has_value());
}

}  // namespace
