#pragma once
// The desktop_ commands of the local pages.
#include <cstddef>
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

Result<bool> desktop_notify(const shell::AppHandle& app, AppState& state, std::string title,
                            std::string body, std::optional<std::string> path);

// White_Space trimmed at both ends, then at most max_scalars Unicode scalar values kept.
std::string clean_notification_text(std::string_view text, std::size_t max_scalars);

// What desktop_notify hands to the notification service once the switch allows it; nothing
// when the title or the body is empty after cleaning.
std::optional<shell::services::NotificationRequest> notification_request(
    bool sound, std::string_view title, std::string_view body,
    const std::optional<std::string>& path);

}  // namespace qmr
