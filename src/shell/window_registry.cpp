/*
 * Keeps two views of each label. The facts map, guarded by lock_, is read and written from any
 * thread through reserve, unreserve, known, facts and update_facts. The records and waiting maps
 * are touched only by main-thread callers, which the OnMain parameter marks. A label's life runs
 * reserve, then wait for requests made before its window exists, then add and take_waiting to
 * replay them in order, and finally remove, which drops both the record and the facts; unreserve
 * ends a reserve whose window is never added.
 */
#include "shell/window_registry.hpp"

#include <utility>

namespace qmr::shell {

bool WindowRegistry::reserve(const std::string& label, WindowFacts initial) {
    std::lock_guard guard(lock_);
    // emplace leaves an existing entry untouched, so reserving a label already in use returns
    // false and keeps the earlier window's facts.
    return facts_.emplace(label, std::move(initial)).second;
}

void WindowRegistry::unreserve(std::string_view label) {
    std::lock_guard guard(lock_);
    if (auto found = facts_.find(label); found != facts_.end()) facts_.erase(found);
}

bool WindowRegistry::known(std::string_view label) const {
    std::lock_guard guard(lock_);
    return facts_.find(label) != facts_.end();
}

std::optional<WindowFacts> WindowRegistry::facts(std::string_view label) const {
    std::lock_guard guard(lock_);
    auto found = facts_.find(label);
    if (found == facts_.end()) return std::nullopt;
    return found->second;
}

void WindowRegistry::add(OnMain, const std::string& label, WindowRecord record) {
    records_[label] = std::move(record);
}

WindowRecord* WindowRegistry::find(OnMain, std::string_view label) {
    auto found = records_.find(label);
    return found == records_.end() ? nullptr : &found->second;
}

std::optional<bool> WindowRegistry::remove(OnMain, std::string_view label, GtkWidget* window) {
    auto found = records_.find(label);
    // Comparing the widget means a destroy reported for an older window cannot erase a newer
    // window that took the same label.
    if (found == records_.end() || found->second.window != window) return std::nullopt;
    records_.erase(found);
    std::lock_guard guard(lock_);
    if (auto facts = facts_.find(label); facts != facts_.end()) facts_.erase(facts);
    // Reserved labels whose windows are not built yet still count here, so they keep the result
    // false.
    return facts_.empty();
}

void WindowRegistry::wait(OnMain, const std::string& label, std::function<void(OnMain)> request) {
    waiting_[label].push_back(std::move(request));
}

std::vector<std::function<void(OnMain)>> WindowRegistry::take_waiting(OnMain,
                                                                      std::string_view label) {
    auto found = waiting_.find(label);
    if (found == waiting_.end()) return {};
    auto requests = std::move(found->second);
    waiting_.erase(found);
    return requests;
}

void WindowRegistry::update_facts(OnMain, std::string_view label,
                                  const std::function<void(WindowFacts&)>& update) {
    std::lock_guard guard(lock_);
    auto found = facts_.find(label);
    if (found != facts_.end()) update(found->second);
}

}  // namespace qmr::shell
