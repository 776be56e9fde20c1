#pragma once
#include "common/result.hpp"
#include "shell/app.hpp"

namespace qmr {

Result<void> setup_app(shell::App& app);

}  // namespace qmr
