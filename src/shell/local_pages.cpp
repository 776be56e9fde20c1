// Local pages: the embedded assets served from the shell's own scheme and host, each HTML page
// under the application's content-security policy.
#include "shell/local_pages.hpp"

#include <brotli/decode.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/os_error.hpp"
#include "shell/core.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/webkit.hpp"
#include "url/url.hpp"

namespace qmr::shell::local_pages {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string trim(std::string_view s) {
    auto begin = s.find_first_not_of(" \t\r\n\f");
    if (begin == std::string_view::npos) return {};
    auto end = s.find_last_not_of(" \t\r\n\f");
    return std::string(s.substr(begin, end - begin + 1));
}

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// Splits the policy at each ';', trims every piece and skips the empty ones (as from "a;;b" or a
// trailing ';'), then takes the first word of a piece as the name and the rest as sources, keeping
// case. For example, "default-src 'self'; img-src data:" gives default-src ['self'] and img-src
// [data:].
std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> directives;
    std::size_t start = 0;
    // The bound is <=, not <, so the text after the last ';' is read too; when the policy ends in
    // ';' that last piece is empty and skipped.
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string text = trim(policy.substr(start, end - start));
        if (!text.empty()) {
            Directive directive;
            std::size_t pos = 0;
            while (pos < text.size()) {
                auto word_end = text.find_first_of(" \t\r\n\f", pos);
                if (word_end == std::string::npos) word_end = text.size();
                if (word_end > pos) {
                    std::string word = text.substr(pos, word_end - pos);
                    if (directive.name.empty())
                        directive.name = std::move(word);
                    else
                        directive.sources.push_back(std::move(word));
                }
                // This steps over the one separator character; a run of whitespace then gives
                // empty words, which the word_end > pos test drops.
                pos = word_end + 1;
            }
            directives.push_back(std::move(directive));
        }
        // When no ';' was left, end is size(), so start passes size() and the loop ends.
        start = end + 1;
    }
    return directives;
}

// A page with no nonces and no hashes leaves the policy as written, without even adding 'self'.
// Otherwise the directive gets 'self', then 'nonce-<decimal>' for each nonce (42 becomes
// 'nonce-42'), then each hash as given. Any source already present, compared exactly, is not
// repeated.
void complete_directive(std::vector<Directive>& directives, std::string_view name,
                        const std::vector<std::uint64_t>& nonces,
                        const std::vector<std::string_view>& hashes) {
    if (nonces.empty() && hashes.empty()) return;
    // Directive names are case-insensitive, and only the first of a name counts.
    Directive* found = nullptr;
    for (auto& d : directives)
        if (!found && g_ascii_strcasecmp(d.name.c_str(), std::string(name).c_str()) == 0)
            found = &d;
    if (!found) {
        // Under CSP a new script-src or style-src replaces the default-src fallback for its kind,
        // which is why 'self' is added with the nonces.
        directives.push_back(Directive{std::string(name), {}});
        found = &directives.back();
    }
    auto add = [found](std::string source) {
        for (const auto& s : found->sources)
            if (s == source) return;
        found->sources.push_back(std::move(source));
    };
    add("'self'");
    for (auto nonce : nonces) add("'nonce-" + std::to_string(nonce) + "'");
    for (auto hash : hashes) add(std::string(hash));
}

}  // namespace

// Drops one trailing slash, percent-decodes, and drops one leading slash. It then tries the path,
// path.html, path/index.html and finally /index.html. So "/settings" finds "/settings.html", "/"
// becomes "index.html", and any path falls back to the index page when the table has one.
std::optional<std::string> resolve_asset_path(std::string_view request_path,
                                              const std::function<bool(std::string_view)>& exists) {
    std::string_view raw = request_path;
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = url::percent_decode(raw);  // malformed escapes stay as they are
    if (path.empty()) path = "index.html";
    // The empty case was replaced above, so front() always has a character here.
    if (path.front() == '/') path.erase(0, 1);
    for (const std::string& candidate :
         {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        std::string key = "/" + candidate;
        if (exists(key)) return key;
    }
    return std::nullopt;
}

// Suffixes are matched case-sensitively, so "PAGE.HTML" is served as application/octet-stream.
std::string_view content_type_for(std::string_view path) {
    if (ends_with(path, ".html")) return "text/html";
    if (ends_with(path, ".js")) return "text/javascript";
    if (ends_with(path, ".css")) return "text/css";
    if (ends_with(path, ".png")) return "image/png";
    if (ends_with(path, ".woff2")) return "font/woff2";
    return "application/octet-stream";
}

// Finds whichever placeholder comes first and replaces it with a fresh nonce in decimal, recording
// that nonce under its kind. For example, nonce="__QMR_SCRIPT_NONCE__" with nonce 7 becomes
// nonce="7" and script_nonces {7}. On a failed nonce the partly built page is discarded.
Result<NoncedPage> fill_nonces(std::string_view html,
                               const std::function<Result<std::uint64_t>()>& next_nonce) {
    NoncedPage page;
    page.html.reserve(html.size());
    std::size_t pos = 0;
    while (pos < html.size()) {
        auto script = html.find(kScriptNoncePlaceholder, pos);
        auto style = html.find(kStyleNoncePlaceholder, pos);
        auto next = std::min(script, style);
        // Both searches found nothing, so the rest of the markup is copied unchanged below.
        if (next == std::string_view::npos) break;
        page.html.append(html.substr(pos, next - pos));
        auto made = next_nonce();
        if (!made) return fail(std::move(made.error()));
        const std::uint64_t nonce = *made;
        page.html += std::to_string(nonce);
        if (next == script) {
            page.script_nonces.push_back(nonce);
            pos = next + kScriptNoncePlaceholder.size();
        } else {
            page.style_nonces.push_back(nonce);
            pos = next + kStyleNoncePlaceholder.size();
        }
    }
    if (pos < html.size()) page.html.append(html.substr(pos));
    return page;
}

// Rebuilds the text from the parsed directives, joined by "; " with single spaces between words,
// so the output never keeps the input's own spacing or empty directives. style-src only ever gets
// nonces.
std::string complete_policy(std::string_view policy,
                            const std::vector<std::uint64_t>& script_nonces,
                            const std::vector<std::uint64_t>& style_nonces,
                            const std::vector<std::string_view>& script_hashes) {
    auto directives = parse_policy(policy);
    complete_directive(directives, "script-src", script_nonces, script_hashes);
    complete_directive(directives, "style-src", style_nonces, {});
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += " " + s;
    }
    return out;
}

Result<std::uint64_t> random_nonce() {
    return random_nonce(&getrandom);
}

// Loops until all 8 bytes are filled, because the source may return fewer bytes than asked for. An
// interrupted call (EINTR) is retried; any other error fails with its text.
Result<std::uint64_t> random_nonce(RandomSource source) {
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    while (got < sizeof value) {
        const ssize_t n = source(bytes + got, sizeof value - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // Waiting would not help: there is no source, or it is refused to us.
            return fail(os_error_text(errno));
        } else if (n == 0) {
            return fail(os_error_text(EIO));
        }
    }
    return value;
}

// Output is drained in 16 KiB rounds; a 40000-byte page takes three rounds of 16384, 16384 and
// 7232 bytes. The decoder instance is destroyed by its handle on every return.
Result<std::string> brotli_decompress(context::EmbeddedAssetTable::Bytes compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return fail("brotli: out of memory");
    std::string out;
    std::size_t available_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    std::uint8_t buffer[16384];
    for (;;) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        auto status = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                    &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        if (status == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        // All input has already been handed over, so a request for more means the stream was cut
        // short.
        if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
            return fail("brotli: truncated stream");
        return fail(std::string("brotli: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
}

// --- serving them --------------------------------------------------------------------------

namespace {

// Answers 404 with a 9-byte plain-text body; the NUL is left out of the length. The text is
// static, so the stream can point at it with no destroy function.
void finish_not_found(WebKitURISchemeRequest* request) {
    static constexpr char kText[] = "Not Found";
    GObjectPtr<GInputStream> stream(
        g_memory_input_stream_new_from_data(kText, sizeof kText - 1, nullptr));
    const WebKitApi& wk = webkit();
    GObjectPtr<WebKitURISchemeResponse> response(
        wk.webkit_uri_scheme_response_new(stream.get(), sizeof kText - 1));
    wk.webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
    wk.webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
    wk.webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_failed(WebKitURISchemeRequest* request, const std::string& text) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str()));
    webkit().webkit_uri_scheme_request_finish_error(request, error.get());
}

}  // namespace

// Returns nothing when there is no table, when the URI does not parse, when its host is not kHost,
// when no key matches, or when decompression fails (which is logged). Only a failure to make a
// nonce comes back as an error.
Result<std::optional<ServedAsset>> find_asset(const context::ApplicationContext& context,
                                              std::string_view uri, RandomSource random) {
    const context::EmbeddedAssetTable* table = context.embedded_pages.get();
    if (!table) return std::nullopt;
    // G_URI_FLAGS_ENCODED leaves the path percent-encoded, so resolve_asset_path decodes it
    // exactly once.
    GUriPtr parsed(g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_ENCODED, nullptr));
    if (!parsed) return std::nullopt;
    const char* host = g_uri_get_host(parsed.get());
    if (!host || kHost != host) return std::nullopt;

    auto key = resolve_asset_path(g_uri_get_path(parsed.get()), [table](std::string_view k) {
        return table->get(k).has_value();
    });
    if (!key) return std::nullopt;
    auto body = brotli_decompress(*table->get(*key));
    if (!body) {
        g_warning("local page %s: %s", key->c_str(), body.error().c_str());
        return std::nullopt;
    }
    ServedAsset asset{std::move(*body), std::string(content_type_for(*key)), std::nullopt};
    // Only HTML pages get nonces and a policy, and they get the policy only when the configuration
    // has one; other assets are sent without a Content-Security-Policy header.
    if (ends_with(*key, ".html")) {
        // Fresh nonces for every response, so a page can never reuse an earlier one.
        auto page = fill_nonces(asset.body, [random] { return random_nonce(random); });
        if (!page) return fail(std::move(page.error()));
        asset.body = std::move(page->html);
        const auto& policy = context.configuration.application.security.content_security_policy;
        if (policy)
            asset.policy = complete_policy(*policy, page->script_nonces, page->style_nonces,
                                           table->csp_hashes(*key));
    }
    return asset;
}

namespace {

// Holds only a weak reference, so the registered handler does not keep the core alive; once the
// core is gone every request gets 404. Exceptions are caught here because the function is noexcept
// and called from C: one is logged and answered with 404, while a failed nonce finishes the
// request with an error.
void serve_cb(WebKitURISchemeRequest* request, gpointer data) noexcept {
    auto* weak_core = static_cast<std::weak_ptr<AppCore>*>(data);
    auto core = weak_core->lock();
    const WebKitApi& wk = webkit();
    std::optional<ServedAsset> asset;
    if (core) {
        try {
            auto found = find_asset(core->context(), wk.webkit_uri_scheme_request_get_uri(request),
                                    &getrandom);
            if (!found) return finish_failed(request, found.error());
            asset = std::move(*found);
        } catch (const std::exception& e) {
            g_warning("local page: %s", e.what());
        }
    }
    if (!asset) return finish_not_found(request);

    // g_bytes_new copies the body, so the response stays valid after asset goes out of scope.
    GBytesPtr bytes(g_bytes_new(asset->body.data(), asset->body.size()));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        wk.webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->body.size())));
    wk.webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    wk.webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
    SoupMessageHeaders* headers = wk.soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    wk.soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    if (asset->policy)
        wk.soup_message_headers_append(headers, "Content-Security-Policy", asset->policy->c_str());
    wk.webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    wk.webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The destroy function of the scheme registration: it frees the heap weak_ptr created in
// install_scheme.
void delete_weak_core(gpointer data) noexcept {
    delete static_cast<std::weak_ptr<AppCore>*>(data);
}

}  // namespace

void install_scheme(WebKitWebContext* web_context, const std::shared_ptr<AppCore>& core) {
    const std::string scheme(kScheme);
    const WebKitApi& wk = webkit();
    wk.webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_cb,
                                              new std::weak_ptr<AppCore>(core), delete_weak_core);
    WebKitSecurityManager* security = wk.webkit_web_context_get_security_manager(web_context);
    // Secure, so the pages are a secure context; display-isolated, so pages of other schemes can
    // neither navigate to a local page nor embed one.
    wk.webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    wk.webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
}

std::string local_page_url(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(kScheme) + "://" + std::string(kHost) + "/" + std::string(path);
}

// The parser may give the host as an opaque host or as a domain, so both forms are compared with
// kHost exactly; any other kind of host is never local.
bool is_local_origin(const url::Url& url) {
    if (url.scheme != kScheme || !url.host) return false;
    if (const auto* opaque = std::get_if<url::OpaqueHost>(&*url.host)) return opaque->text == kHost;
    if (const auto* domain = std::get_if<url::Domain>(&*url.host)) return domain->ascii == kHost;
    return false;
}

}  // namespace qmr::shell::local_pages
