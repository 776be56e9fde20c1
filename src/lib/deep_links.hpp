#pragma once
// qmr://open?path=<site path> links from the command line, later launches and the deep-link
// event; everything that is not such a link is ignored.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/application.hpp"
#include "url/url.hpp"

namespace qmr {

// The site path a link asks for ("/" when it names none), or nothing when it is no deep link.
std::optional<std::string> deep_link_site_path(const url::Url& url);
// The URLs of a deep-link event's payload, or nothing when any part of it is unreadable.
std::optional<std::vector<url::Url>> deep_link_event_urls(std::string_view payload);

void handle_deep_link(const shell::AppHandle& app, const url::Url& url);
void handle_deep_link_arguments(const shell::AppHandle& app, const std::vector<std::string>& args);
void handle_deep_link_event(const shell::AppHandle& app, const shell::Event& event);
void handle_second_instance(shell::AppHandle& app, std::vector<std::string> argv, std::string cwd);

}  // namespace qmr
