#pragma once
// The desktop_ commands of the local pages.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lib/app_state.hpp"
#include "lib/settings.hpp"
#include "shell/application.hpp"
#include "shell/invoke.hpp"
#include "shell/services/services.hpp"

namespace qmr {

// True when the name is one of the six commands (answered now or by a task).
bool dispatch_command(shell::Invoke& call);

// The reply of desktop_get_state.
struct DesktopState {
    DesktopSettings settings;
    std::string version;
    std::string platform = "linux";
};

// Compact JSON with the members settings, version and platform, in this order.
std::string state_to_json(const DesktopState& state);

// The answer of desktop_notify: true once the notification server has taken the request, false
// when nothing was requested, or the error text of a notification that failed or timed out.
using NotifyAnswer = std::function<void(Result<bool>)>;

// Answers at once when nothing is requested; otherwise once the notification service has the
// outcome (on the main thread, when called there).
void desktop_notify(const shell::AppHandle& app, AppState& state, std::string title,
                    std::string body, std::optional<std::string> path, NotifyAnswer answer);

// White_Space trimmed at both ends, then at most max_scalars Unicode scalar values kept.
std::string clean_notification_text(std::string_view text, std::size_t max_scalars);

// What desktop_notify hands to the notification service once the switch allows it; nothing
// when the title or the body is empty after cleaning.
std::optional<shell::services::NotificationRequest> notification_request(
    bool sound, std::string_view title, std::string_view body,
    const std::optional<std::string>& path);

}  // namespace qmr
