#include "lib/deep_links.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "lib/site.hpp"

namespace qmr {

std::optional<std::string> deep_link_site_path(const url::Url& url) {
    if (url.scheme != "qmr") return std::nullopt;
    // The host of a qmr URL keeps its letter case and escapes: "open" only, byte for byte.
    if (!url.host || url::serialize_host(*url.host) != "open") return std::nullopt;
    for (auto& [name, value] : url::parse_form_urlencoded(url.query.value_or(""))) {
        if (name == "path") return std::move(value);
    }
    return std::string("/");
}

std::optional<std::vector<url::Url>> deep_link_event_urls(std::string_view payload) {
    try {
        const auto value = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
        if (!value.is_array()) return std::nullopt;
        std::vector<url::Url> urls;
        urls.reserve(value.size());
        for (const auto& element : value) {
            if (!element.is_string()) return std::nullopt;
            auto parsed = url::parse(element.get_ref<const std::string&>());
            if (!parsed) return std::nullopt;
            urls.push_back(std::move(*parsed));
        }
        return urls;
    } catch (...) {  // out of memory on a huge payload: the event is ignored like any bad one
        return std::nullopt;
    }
}

void handle_deep_link(const shell::AppHandle& app, const url::Url& url) {
    auto path = deep_link_site_path(url);
    if (!path) return;
    // navigate_main keeps the untrusted path on SITE_ORIGIN; its failures are dropped.
    (void)navigate_main(app, *path);
}

void handle_deep_link_arguments(const shell::AppHandle& app, const std::vector<std::string>& args) {
    // Command-line arguments are untrusted: only what parses as a URL goes on, and only a
    // qmr://open link is acted upon.
    for (const auto& arg : args) {
        if (auto parsed = url::parse(arg)) handle_deep_link(app, *parsed);
    }
}

void handle_deep_link_event(const shell::AppHandle& app, const shell::Event& event) {
    // Any page can emit this event: the payload is untrusted and read strictly.
    auto urls = deep_link_event_urls(event.payload);
    if (!urls) return;
    for (const auto& url : *urls) handle_deep_link(app, url);
}

void handle_second_instance(shell::AppHandle& app, std::vector<std::string> argv, std::string) {
    // A later launch's argv arrives over the session bus from any local process: untrusted.
    handle_deep_link_arguments(app, argv);
    show_main(app);
}

}  // namespace qmr
