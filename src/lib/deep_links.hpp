#pragma once
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "url/url.hpp"

namespace qmr {

void handle_deep_link(const shell::AppHandle& app, const url::Url& url);
void handle_deep_link_arguments(const shell::AppHandle& app, const std::vector<std::string>& args);
void handle_deep_link_event(const shell::AppHandle& app, const shell::Event& event);
void handle_second_instance(shell::AppHandle& app, std::vector<std::string> argv, std::string cwd);

}  // namespace qmr
