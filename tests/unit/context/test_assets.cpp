/*
 * Checks the generated embedded asset table against the web sources. Every listed file must be
 * present under a leading-slash path, be brotli-compressed with a 22-bit window, and decode back
 * to the file's bytes. HTML pages are compared after their site-host placeholder is filled from
 * the build's site origin. A second test recomputes the page script's SHA-256 as a CSP source
 * expression and compares it with the table's global hashes.
 */
#include <brotli/decode.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "common/build_config.hpp"
#include "context/assets.hpp"

namespace qmr::context {
namespace {

std::string read_web_file(const std::string& name) {
    std::ifstream in(std::string(QMR_WEB_DIR) + "/" + name, std::ios::binary);
    // A missing file only records a failure; the empty string then returned makes the later
    // comparison fail too.
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One brotli stream, decoded with a window of at most 22 bits.
std::optional<std::string> decompress(EmbeddedAssetTable::Bytes packed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::string out;
    std::size_t in_left = packed.size();
    const std::uint8_t* in = packed.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The decoder reports NEEDS_MORE_OUTPUT each time the 4096-byte buffer fills, so output is
    // drained chunk by chunk, and sizeof buffer - out_left is what each pass wrote.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t buffer[4096];
        std::size_t out_left = sizeof buffer;
        std::uint8_t* next = buffer;
        result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - out_left);
    }
    BrotliDecoderDestroyInstance(state);
    // A truncated stream ends with another result, and bytes left over after success mean trailing
    // data, so both give no value.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) return std::nullopt;
    return out;
}

// The window size a brotli stream declares in its first bits (WBITS of the stream header).
int window_bits(EmbeddedAssetTable::Bytes packed) {
    // Bit 0 clear gives 16; otherwise bits 1–3 as n give 17+n; if n is 0, bits 4–6 as m give 8+m,
    // with m == 1 returning -1; all zero gives 17. For 22, n is 5, so the first byte's low nibble
    // is 1011.
    unsigned bits = packed[0] | (packed.size() > 1 ? packed[1] << 8 : 0);
    if ((bits & 1) == 0) return 16;
    if (unsigned n = (bits >> 1) & 7; n != 0) return 17 + static_cast<int>(n);
    if (unsigned m = (bits >> 4) & 7; m != 0) return m == 1 ? -1 : 8 + static_cast<int>(m);
    return 17;
}

std::string site_host() {
    std::string_view origin = build::kSiteOrigin;
    origin.remove_prefix(origin.find("://") + 3);
    return std::string(origin.substr(0, origin.find_first_of(":/")));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // Searching resumes after the inserted text, so a replacement that itself contains from is not
    // replaced again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(EmbeddedAssets, EveryAssetDecompressesToItsFile) {
    EmbeddedAssetTable table = generated_asset_table();
    const char* files[] = {"settings.js",
                           "settings.css",
                           "manrope-latin-variable.woff2",
                           "manrope-cyrillic-variable.woff2",
                           "settings.html",
                           "app-icon.png"};
    ASSERT_EQ(table.iter().size(), std::size(files));
    for (const char* file : files) {
        SCOPED_TRACE(file);
        auto packed = table.get(std::string("/") + file);
        ASSERT_TRUE(packed.has_value());
        ASSERT_FALSE(packed->empty());
        EXPECT_EQ(window_bits(*packed), 22);
        auto bytes = decompress(*packed);
        ASSERT_TRUE(bytes.has_value());
        std::string expected = read_web_file(file);
        if (std::string_view(file).ends_with(".html"))
            expected = replace_all(expected, "{{SITE_HOST}}", site_host());
        EXPECT_EQ(*bytes, expected);
        EXPECT_EQ(bytes->find("{{SITE_HOST}}"), std::string::npos);
    }
    // Keys carry a leading slash, and only the six listed files exist.
    EXPECT_FALSE(table.get("/index.html").has_value());
    EXPECT_FALSE(table.get("settings.js").has_value());
}

TEST(EmbeddedAssets, ScriptHashIsTheSha256OfThePageScript) {
    EmbeddedAssetTable table = generated_asset_table();
    std::string script = read_web_file("settings.js");

    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(script.data()),
                      static_cast<gssize>(script.size()));
    guint8 digest[32];
    gsize digest_len = sizeof digest;
    g_checksum_get_digest(checksum, digest, &digest_len);
    g_checksum_free(checksum);
    gchar* base64 = g_base64_encode(digest, digest_len);
    // The digest is 32 bytes, which encodes to 44 base64 characters; the quotes and the sha256-
    // prefix add 9, giving the 53 checked below.
    std::string expected = "'sha256-" + std::string(base64) + "'";
    g_free(base64);

    ASSERT_EQ(table.global_hashes().size(), 1u);
    EXPECT_EQ(table.global_hashes()[0], expected);
    EXPECT_EQ(expected.size(), 53u);
    // The settings page has no hashes of its own, so it gets exactly the global one.
    EXPECT_EQ(table.csp_hashes("/settings.html"), std::vector<std::string_view>{expected});
}

}  // namespace
}  // namespace qmr::context
