#pragma once
// Events by name: native app-level listeners and page listeners. Thread-safe; listeners are
// called outside the bus's lock, so a listener may listen, unlisten or emit itself.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/application.hpp"

namespace qmr::shell {

// Where an event goes.
struct TargetAll {};
struct TargetApp {};
struct TargetWindow {
    std::string label;
};
using EventTarget = std::variant<TargetAll, TargetApp, TargetWindow>;

// Whether an event name is acceptable: 1 to kMaxEventNameLength letters, digits, "-", "/", ":"
// and "_". A page names events freely, and each name it listens to is kept.
inline constexpr std::size_t kMaxEventNameLength = 256;
bool valid_event_name(std::string_view name);

class EventBus {
  public:
    EventBus();
    ~EventBus();
    std::uint32_t listen_any(std::string name, EventListener listener);
    // Removes a native or page listener by id.
    void unlisten(std::uint32_t id);
    // Calls the native listeners of the name on this thread with the payload text.
    void emit_native(std::string_view name, const std::string& payload_json);

    // Page listeners belong to one web view (by its bridge view id) and one page handler.
    struct PageListener {
        std::uint32_t id = 0;
        std::uint64_t view = 0;
        std::uint64_t handler = 0;
    };
    // A page asks for listeners, so their number is bounded per view.
    static constexpr std::size_t kMaxPageListeners = 256;
    // The new listener's id; nothing when the view has kMaxPageListeners already.
    std::optional<std::uint32_t> listen_page(std::string name, std::uint64_t view,
                                             std::uint64_t handler);
    // Removes a page listener only when it belongs to that view; true when one was removed.
    bool unlisten_page(std::uint64_t view, std::uint32_t id);
    // Drops every listener of a view (its page was replaced or the view is gone).
    void forget_view(std::uint64_t view);
    // The page listeners of a name, in the order they were added.
    std::vector<PageListener> page_listeners(std::string_view name) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qmr::shell
