#include "shell/failure_page.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "url/url.hpp"

namespace qmr::shell {

namespace {

// The failure page is built from a URL and an error text: neither may become markup.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// WCAG's relative luminance of an sRGB colour.
double luminance(const Color& c) {
    auto channel = [](std::uint8_t value) {
        const double s = value / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

double contrast(const Color& a, const Color& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::string css_rgb(const Color& c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

// The text's colour: whichever of a light and a dark grey stands out more on the background.
std::string page_colours(const std::optional<Color>& background) {
    if (!background) return "";  // the engine's own: dark text on a white page
    constexpr Color kLight{241, 243, 245, 255};
    constexpr Color kDark{17, 20, 24, 255};
    const Color& text =
        contrast(kLight, *background) >= contrast(kDark, *background) ? kLight : kDark;
    std::string css = "html{color:" + css_rgb(text) + ";";
    // A see-through background is the window's own, painted beneath the page.
    if (background->a == 255) css += "background-color:" + css_rgb(*background) + ";";
    return css + "}";
}

}  // namespace

std::string failure_page_html(const LoadFailure& failure, const std::optional<Color>& background) {
    const auto parsed = url::parse(failure.uri);
    const std::string host = parsed ? parsed->hostname() : "";
    const std::string place = escape_html(host.empty() ? failure.uri : host);
    const std::string heading = (failure.unreachable ? "Cannot reach " : "Cannot load ") + place;
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + heading +
           "</title><style>" + page_colours(background) +
           "html{font:16px/1.5 sans-serif}"
           "body{margin:0;min-height:100vh;display:flex;align-items:center;"
           "justify-content:center}"
           "main{max-width:36em;padding:24px}"
           "h1{font-size:22px;font-weight:600;margin:0 0 8px}p{margin:0;overflow-wrap:anywhere}"
           "</style></head><body><main><h1>" +
           heading + "</h1><p>" + escape_html(failure.message) + "</p></main></body></html>";
}

std::chrono::milliseconds reload_wait(const ReloadUnreachable& reload, unsigned failures) {
    std::chrono::milliseconds wait = reload.first_wait;
    for (unsigned n = 1; n < failures && wait < reload.longest_wait; ++n) wait *= 2;
    return std::min(wait, reload.longest_wait);
}

}  // namespace qmr::shell
