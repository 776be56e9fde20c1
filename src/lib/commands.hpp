#pragma once
// The desktop_ commands of the local pages.
#include <optional>
#include <string>

#include "common/result.hpp"
#include "lib/app_state.hpp"
#include "shell/app.hpp"

namespace qmr {

// True when the name is one of the six commands (answered now or by a task).
bool dispatch_command(shell::Invoke& call);

Result<bool> desktop_notify(const shell::AppHandle& app, AppState& state, std::string title,
                            std::string body, std::optional<std::string> path);

}  // namespace qmr
