#pragma once
// Handlers of the shell's own "plugin:" command namespaces, reached only after the gate.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/invoke.hpp"

namespace qmr::shell {
class AppCore;
}

namespace qmr::shell::core_commands {

// "plugin:event|emit" → {"event", "emit"}; nothing when the name is not of that form.
struct CommandName {
    std::string_view name_space;
    std::string_view command;
};
std::optional<CommandName> split_plugin_command(std::string_view name);

// The calling page as the bridge knows it.
struct Caller {
    std::uint64_t view = 0;  // the web view's bridge view id
    std::string window_label;
};

// Answers the call and returns true when a handler knows the command; false otherwise (the
// bridge then rejects it with "Command X not found").
bool handle(const std::shared_ptr<AppCore>& core, const Caller& caller, Invoke& call);

}  // namespace qmr::shell::core_commands
