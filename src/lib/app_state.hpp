#pragma once
#include <atomic>
#include <mutex>

#include "lib/settings.hpp"

namespace qmr {

// The one application-wide state object.
struct AppState {
    std::mutex settings_lock;
    DesktopSettings settings;  // guarded by settings_lock
    std::atomic<bool> quitting{false};

    DesktopSettings copy_settings() {
        std::lock_guard lock(settings_lock);
        return settings;
    }
    void store_settings(const DesktopSettings& value) {
        std::lock_guard lock(settings_lock);
        settings = value;
    }
};

}  // namespace qmr
