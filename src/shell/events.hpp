#pragma once
// Events by name: native app-level listeners and page listeners.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace qmr::shell {

class EventBus {
public:
    EventBus();
    ~EventBus();
    std::uint32_t listen_any(std::string name, EventListener listener);
    void unlisten(std::uint32_t id);
    // Calls the native listeners of the name on this thread with the payload text.
    void emit_native(std::string_view name, const std::string& payload_json);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qmr::shell
