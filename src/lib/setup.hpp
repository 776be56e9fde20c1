#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/app.hpp"

namespace qmr {

Result<void> setup_app(shell::App& app);

// False only for a start at login ("--autostart") that carries no "qmr://" link.
bool start_visible(const std::vector<std::string>& args);
// The arguments in /proc/self/cmdline form (each ended by a NUL byte), program path first.
std::vector<std::string> split_command_line(std::string_view bytes);

}  // namespace qmr
