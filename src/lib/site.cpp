#include "lib/site.hpp"

#include "common/build_config.hpp"
#include "common/fatal.hpp"
#include "shell/window.hpp"

namespace qmr {

const std::string_view SITE_ORIGIN = build::kSiteOrigin;

namespace {

url::Url parse_site_origin() {
    auto parsed = url::parse(SITE_ORIGIN);
    if (!parsed) {
        const bool has_scheme = SITE_ORIGIN.find(':') != std::string_view::npos;
        fatal_stop(std::string("SITE_ORIGIN must be a valid URL: ") +
                   (has_scheme ? "invalid URL" : "relative URL without a base"));
    }
    return std::move(*parsed);
}

}  // namespace

const url::Url& site_origin_url() {
    static const url::Url origin = parse_site_origin();
    return origin;
}

// Site paths come from command lines, deep links and pages: untrusted. Only a path that stays
// on the origin's scheme, host and port is accepted.
std::optional<url::Url> path_url(std::string_view path) {
    if (path.empty()) return std::nullopt;
    if (path.front() != '/') return std::nullopt;
    if (path.size() > 1 && path[1] == '/') return std::nullopt;
    // The parser would drop these silently; a path holding them is refused outright.
    if (path.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;

    const url::Url& origin = site_origin_url();
    auto resolved = url::parse(path, &origin);
    if (!resolved) return std::nullopt;
    // "/\host" and "/\t/host" name a host of their own; compare the tuple, never a prefix.
    if (!url::same_origin(resolved->origin(), origin.origin())) return std::nullopt;
    return resolved;
}

void show_main(const shell::AppHandle& app) {
    auto window = app.get_window("main");
    if (!window) return;
    // Each request is made even when the one before failed.
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

Result<void> navigate_main(const shell::AppHandle& app, std::string_view path) {
    const auto url = path_url(path);
    if (!url) return fail("Invalid QMR path");
    auto window = app.get_window("main");
    if (!window) return fail("Main window is not available");
    if (auto navigated = window->navigate(*url); !navigated) return fail(navigated.error());
    show_main(app);
    return {};
}

}  // namespace qmr
