#pragma once
// The page a window shows when a load fails, in place of the engine's: its text in a colour that
// stands out on the window's background, naming the host that could not be reached; and the wait
// before a page that could not be reached is tried again.
#include <chrono>
#include <optional>
#include <string>

#include "shell/window.hpp"

namespace qmr::shell {

struct LoadFailure {
    std::string uri;           // the page that could not be loaded
    std::string message;       // the engine's words for what went wrong
    bool unreachable = false;  // no connection to its host: no network, no name, refused, ...
};

// The failure page. Everything taken from the failure (the URL's host, the message) is escaped.
std::string failure_page_html(const LoadFailure& failure, const std::optional<Color>& background);

// The wait before the next try of a page that has failed `failures` times in a row (1 or more):
// the first wait, doubled with each failure after the first, up to the longest.
std::chrono::milliseconds reload_wait(const ReloadUnreachable& reload, unsigned failures);

}  // namespace qmr::shell
