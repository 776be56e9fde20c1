#pragma once
// Emitting an event: to the native app-level listeners, and into the pages that listen.
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/result.hpp"
#include "shell/events.hpp"

namespace qmr::shell {

class AppCore;

// Emits an event: native app-level listeners on this thread with the payload text, then the
// page listeners (on the main thread) of the windows the target names. Fails when the pages'
// share cannot reach the main thread (the loop has ended).
Result<void> emit_event(const std::shared_ptr<AppCore>& core, const EventTarget& target,
                        std::string_view name, const nlohmann::json& payload);

}  // namespace qmr::shell
