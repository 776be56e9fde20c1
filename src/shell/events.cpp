// Placeholder until the event bus lands: keeps the tree linkable.
#include "shell/events.hpp"

namespace qmr::shell {

struct EventBus::Impl {};
EventBus::EventBus() = default;
EventBus::~EventBus() = default;
std::uint32_t EventBus::listen_any(std::string, EventListener) { return 0; }
void EventBus::unlisten(std::uint32_t) {}
void EventBus::emit_native(std::string_view, const std::string&) {}

}  // namespace qmr::shell
