#pragma once
// The service's origin and the site-path rule that keeps every road on it.
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/application.hpp"
#include "url/url.hpp"

namespace qmr {

extern const std::string_view SITE_ORIGIN;  // build setting QMR_SITE_ORIGIN

// The parsed origin; an unparsable build setting is a fatal stop.
const url::Url& site_origin_url();
// A path is accepted only when it resolves on SITE_ORIGIN; the result is the resolved URL.
std::optional<url::Url> path_url(std::string_view path);
// Shows, unminimizes and focuses the main window if it exists; failures are ignored.
void show_main(const shell::AppHandle& app);
// "Invalid QMR path", "Main window is not available" or the shell's error text.
Result<void> navigate_main(const shell::AppHandle& app, std::string_view path);

}  // namespace qmr
