#include <glib.h>

#include "shell/glib_ptr.hpp"
#include "shell/services/services.hpp"

namespace qmr::shell::services {

Result<void> open_url(const std::string& url) {
    // The URL is always the last argument of an argument vector: no shell ever reads it.
    const std::vector<std::vector<std::string>> launchers = {
        {"xdg-open", url},
        {"gio", "open", url},
        {"gnome-open", url},
        {"kde-open", "--", url},
    };
    std::string last_error;
    for (const auto& launcher : launchers) {
        std::vector<char*> argv;
        for (const auto& a : launcher) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        GErrorPtr error;
        // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the launcher through an intermediate
        // child that it reaps at once, so the launcher is detached and never becomes a zombie.
        if (g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                          nullptr, out(error)))
            return {};
        last_error = error->message;
    }
    return fail(last_error);
}

}  // namespace qmr::shell::services
