#pragma once
#include <string>
#include <vector>

#include "common/result.hpp"
#include "shell/application.hpp"

namespace qmr {

Result<void> setup_app(shell::App& app);

// False only for a start at login ("--autostart") that carries no "qmr://" link.
bool start_visible(const std::vector<std::string>& args);

}  // namespace qmr
