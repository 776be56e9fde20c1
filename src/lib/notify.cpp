#include <mutex>
#include <utility>

#include "lib/commands.hpp"
#include "lib/site.hpp"
#include "lib/utf8.hpp"

namespace qmr {
namespace {

namespace services = shell::services;

constexpr std::size_t kTitleScalars = 90;
constexpr std::size_t kBodyScalars = 280;

// The 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// One scalar value at i. A byte that does not start a well-formed sequence counts as one unit
// of its own, which is never white space, so no input can split or lose bytes unexpectedly.
Scalar scalar_at(std::string_view text, std::size_t i) {
    constexpr Scalar kNotWhiteSpace{0xFFFD, 1};
    return decode_scalar(text, i).value_or(kNotWhiteSpace);
}

}  // namespace

std::string clean_notification_text(std::string_view text, std::size_t max_scalars) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Scalar s = scalar_at(text, begin);
        if (!is_white_space(s.code)) break;
        begin += s.length;
    }
    std::size_t end = begin;  // just after the last scalar that is not white space
    for (std::size_t i = begin; i < text.size();) {
        const Scalar s = scalar_at(text, i);
        i += s.length;
        if (!is_white_space(s.code)) end = i;
    }
    // The cut is not trimmed again: a kept white-space scalar at the end stays.
    std::size_t cut = begin;
    for (std::size_t kept = 0; cut < end && kept < max_scalars; ++kept) {
        cut += scalar_at(text, cut).length;
    }
    return std::string(text.substr(begin, cut - begin));
}

std::optional<services::NotificationRequest> notification_request(
    bool sound, std::string_view title, std::string_view body,
    const std::optional<std::string>& path) {
    std::string clean_title = clean_notification_text(title, kTitleScalars);
    std::string clean_body = clean_notification_text(body, kBodyScalars);
    if (clean_title.empty() || clean_body.empty()) return std::nullopt;

    services::NotificationRequest request;
    request.title = std::move(clean_title);
    request.body = std::move(clean_body);
    if (sound) {
        request.sound = "default";
    } else {
        request.silent = true;
    }
    // The page's path travels only when it names a page on the site, and as the page sent it.
    if (path && path_url(*path))
        request.extra = std::pair{std::string("path"), nlohmann::json(*path)};
    return request;
}

void desktop_notify(const shell::AppHandle& app, AppState& state, std::string title,
                    std::string body, std::optional<std::string> path, NotifyAnswer answer) {
    bool notifications;
    bool sound;
    {
        std::lock_guard lock(state.settings_lock);
        notifications = state.settings.notifications;
        sound = state.settings.notificationSound;
    }
    if (!notifications) return answer(false);

    auto request = notification_request(sound, title, body, path);
    if (!request) return answer(false);
    app.state<services::Notifications>().show(std::move(*request),
                                              [answer = std::move(answer)](Result<void> shown) {
                                                  if (!shown)
                                                      return answer(fail(std::move(shown.error())));
                                                  answer(true);
                                              });
}

}  // namespace qmr
