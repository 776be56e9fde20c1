#pragma once
// The indicator library, which makes the tray's StatusNotifierItem: opened by name when the first
// tray is created so that the program links without it. And the icon file an indicator shows.
// Main thread only.
#include <glib-object.h>

#include <string>

#include "common/result.hpp"
#include "context/context.hpp"

typedef struct _GtkMenu GtkMenu;

namespace qmr::shell {

// The few entry points of the indicator library that the tray uses (its C API).
struct IndicatorLibrary {
    using New = GObject* (*)(const gchar* id, const gchar* icon_name, int category);
    using SetStatus = void (*)(GObject* indicator, int status);
    using SetMenu = void (*)(GObject* indicator, GtkMenu* menu);
    using SetIconFull = void (*)(GObject* indicator, const gchar* icon_name, const gchar* desc);
    using SetTitle = void (*)(GObject* indicator, const gchar* title);

    static constexpr int kCategoryApplicationStatus = 0;
    static constexpr int kStatusActive = 1;

    New create = nullptr;
    SetStatus set_status = nullptr;
    SetMenu set_menu = nullptr;
    SetIconFull set_icon_full = nullptr;
    SetTitle set_title = nullptr;
};

// Loaded once for the process and never unloaded: indicators live until the end.
Result<const IndicatorLibrary*> indicator_library();

// The indicator protocol carries icons as file names: write the RGBA image as a PNG file under
// our own runtime directory (the cache directory when there is none).
Result<std::string> write_icon(const context::Image& icon, const std::string& identifier,
                               const std::string& tray_id);

}  // namespace qmr::shell
