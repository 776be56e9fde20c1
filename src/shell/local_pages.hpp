#pragma once
// Local pages: the embedded assets served from the shell's own origin. The rules are kept apart
// from WebKit so they can be tested on their own.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "context/assets.hpp"
#include "context/context.hpp"
#include "url/url.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace qmr::shell {
class AppCore;
}

namespace qmr::shell::local_pages {

// The origin the local pages are served from. The host is one that no navigation guard of the
// app admits, so a window guarded for the web service can never hold a local page.
inline constexpr std::string_view kScheme = "qmr-app";
inline constexpr std::string_view kHost = "local";

// The URL of a local page, e.g. local_page_url("settings.html").
std::string local_page_url(std::string_view path);

// Whether a URL is on the local pages' origin (scheme and host).
bool is_local_origin(const url::Url& url);

// Once, when the shared web context is created (WebRuntime): registers the local-page scheme as
// secure and serves the embedded assets under the content-security policy.
void install_scheme(WebKitWebContext* web_context, const std::shared_ptr<AppCore>& core);

// Placeholders a page may carry in its markup (e.g. nonce="__QMR_SCRIPT_NONCE__"); each one
// is replaced by a fresh nonce that the page's policy then admits.
inline constexpr std::string_view kScriptNoncePlaceholder = "__QMR_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QMR_STYLE_NONCE__";

// The table key ("/settings.html") a request path ("/settings", "/settings.html/") is served
// from, or nothing when no candidate is in the table.
std::optional<std::string> resolve_asset_path(std::string_view request_path,
                                              const std::function<bool(std::string_view)>& exists);

// "text/html", "text/javascript", … by the path's extension.
std::string_view content_type_for(std::string_view path);

// A page's markup with its nonce placeholders filled in, and the nonces used, by kind.
struct NoncedPage {
    std::string html;
    std::vector<std::uint64_t> script_nonces;
    std::vector<std::uint64_t> style_nonces;
};
// Fails with the first nonce that could not be made.
Result<NoncedPage> fill_nonces(std::string_view html,
                               const std::function<Result<std::uint64_t>()>& next_nonce);

// The policy text with script-src and style-src completed by the page's nonces and hashes (the
// table's hashes are those of scripts). Directive order is kept; a missing directive that gets
// sources is added at the end.
std::string complete_policy(std::string_view policy,
                            const std::vector<std::uint64_t>& script_nonces,
                            const std::vector<std::uint64_t>& style_nonces,
                            const std::vector<std::string_view>& script_hashes);

// Where random bytes come from: getrandom's shape, so tests can stand in for the system.
using RandomSource = ssize_t (*)(void* buffer, std::size_t length, unsigned int flags);

// A fresh random 64-bit number from the system's random source (getrandom), or the system's
// error text when it has none to give (no entropy source yet, a filter refusing the call).
Result<std::uint64_t> random_nonce();
Result<std::uint64_t> random_nonce(RandomSource source);

// What a request for a local page is answered with: the asset, nothing when there is none at
// the URI, or the error that kept an existing page from being served.
struct ServedAsset {
    std::string body;
    std::string content_type;
    std::optional<std::string> policy;
};
Result<std::optional<ServedAsset>> find_asset(const context::ApplicationContext& context,
                                              std::string_view uri, RandomSource random);

// Decompresses one brotli stream.
Result<std::string> brotli_decompress(context::EmbeddedAssetTable::Bytes compressed);

}  // namespace qmr::shell::local_pages
