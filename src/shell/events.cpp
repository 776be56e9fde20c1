// The event bus and event names.
#include "shell/events.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace qmr::shell {

bool valid_event_name(std::string_view name) {
    // Length is counted in bytes: 256 passes and 257 fails, and any byte outside ASCII fails the
    // character test.
    if (name.empty() || name.size() > kMaxEventNameLength) return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

struct EventBus::Impl {
    struct Native {
        std::string name;
        std::shared_ptr<const EventListener> listener;
    };
    struct Page {
        std::string name;
        std::uint64_t view = 0;
        std::uint64_t handler = 0;
    };
    // One mutex guards the counter and both maps; native and page listeners draw ids from the same
    // sequence, so an id names at most one listener and unlisten can erase it from both maps.
    mutable std::mutex lock;
    std::uint32_t next_id = 1;
    std::map<std::uint32_t, Native> natives;  // by id, so listeners run in subscription order
    std::map<std::uint32_t, Page> pages;

    std::uint32_t take_id() {
        std::uint32_t id = next_id++;
        // Incrementing past UINT32_MAX wraps to 0, which is skipped so the next id is 1.
        if (next_id == 0) next_id = 1;  // 0 is never an id
        return id;
    }
};

EventBus::EventBus() : impl_(std::make_unique<Impl>()) {}
EventBus::~EventBus() = default;

std::uint32_t EventBus::listen_any(std::string name, EventListener listener) {
    std::lock_guard guard(impl_->lock);
    std::uint32_t id = impl_->take_id();
    impl_->natives.emplace(
        id,
        Impl::Native{std::move(name), std::make_shared<const EventListener>(std::move(listener))});
    return id;
}

void EventBus::unlisten(std::uint32_t id) {
    std::lock_guard guard(impl_->lock);
    impl_->natives.erase(id);
    impl_->pages.erase(id);
}

void EventBus::emit_native(std::string_view name, const std::string& payload_json) {
    // Listeners are copied out under the lock and called after it is released; the shared_ptr
    // keeps each alive, so one that unlistens itself during the call still finishes.
    std::vector<std::pair<std::uint32_t, std::shared_ptr<const EventListener>>> targets;
    {
        std::lock_guard guard(impl_->lock);
        for (const auto& [id, native] : impl_->natives)
            if (native.name == name) targets.emplace_back(id, native.listener);
    }
    for (const auto& [id, listener] : targets) {
        // An empty listener is skipped instead of throwing std::bad_function_call.
        if (!*listener) continue;
        (*listener)(Event{std::string(name), id, payload_json});
    }
}

std::optional<std::uint32_t> EventBus::listen_page(std::string name, std::uint64_t view,
                                                   std::uint64_t handler) {
    std::lock_guard guard(impl_->lock);
    // Counts this view's listeners by scanning all page listeners, so each listen costs time in
    // proportion to their total.
    auto of_view = std::ranges::count_if(
        impl_->pages, [view](const auto& entry) { return entry.second.view == view; });
    if (static_cast<std::size_t>(of_view) >= kMaxPageListeners) return std::nullopt;
    std::uint32_t id = impl_->take_id();
    impl_->pages.emplace(id, Impl::Page{std::move(name), view, handler});
    return id;
}

bool EventBus::unlisten_page(std::uint64_t view, std::uint32_t id) {
    std::lock_guard guard(impl_->lock);
    auto found = impl_->pages.find(id);
    // An id held by another view is left in place and reported as not removed.
    if (found == impl_->pages.end() || found->second.view != view) return false;
    impl_->pages.erase(found);
    return true;
}

void EventBus::forget_view(std::uint64_t view) {
    std::lock_guard guard(impl_->lock);
    std::erase_if(impl_->pages, [view](const auto& entry) { return entry.second.view == view; });
}

std::vector<EventBus::PageListener> EventBus::page_listeners(std::string_view name) const {
    std::lock_guard guard(impl_->lock);
    std::vector<PageListener> found;
    // The map is ordered by id, which is the order of addition while ids have not wrapped.
    for (const auto& [id, page] : impl_->pages)
        if (page.name == name) found.push_back(PageListener{id, page.view, page.handler});
    return found;
}

}  // namespace qmr::shell
