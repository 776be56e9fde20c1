/*
 * Loads the indicator library at run time and resolves the five entry points the tray calls, then
 * turns an RGBA icon into a PNG file whose path an indicator can show. The load result, the table
 * or the error text, is kept in function statics, so every later call gives the first call's
 * answer without retrying. write_icon checks the image, encodes it in memory with gdk-pixbuf, and
 * writes the file only when its bytes differ from what is already there.
 */
#include "shell/tray_indicator.hpp"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "common/files.hpp"
#include "common/os_error.hpp"
#include "shell/glib_ptr.hpp"

namespace qmr::shell {
namespace {

// Stores the dlsym result cast to the entry's pointer type; true when the symbol was found.
template <class F>
bool resolve(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    return out != nullptr;
}

std::string file_safe(std::string_view id) {
    std::string out;
    // Every character except an ASCII letter, digit, "-" or "_" becomes "_": "my.tray" gives
    // "my_tray", and an empty id gives "tray".
    for (char c : id) out += g_ascii_isalnum(c) || c == '-' || c == '_' ? c : '_';
    return out.empty() ? "tray" : out;
}

}  // namespace

Result<const IndicatorLibrary*> indicator_library() {
    static IndicatorLibrary library;
    static std::string error;
    static bool tried = false;
    if (!tried) {
        tried = true;
        void* handle = nullptr;
        // The first name that opens is used.
        for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
            handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (handle) break;
        }
        if (!handle) {
            error =
                "failed to load the indicator library (libayatana-appindicator3.so.1 or "
                "libappindicator3.so.1)";
        } else if (!resolve(handle, "app_indicator_new", library.create) ||
                   !resolve(handle, "app_indicator_set_status", library.set_status) ||
                   !resolve(handle, "app_indicator_set_menu", library.set_menu) ||
                   !resolve(handle, "app_indicator_set_icon_full", library.set_icon_full) ||
                   !resolve(handle, "app_indicator_set_title", library.set_title)) {
            // The || chain stops at the first missing symbol, so dlerror describes that one.
            const char* text = dlerror();
            error = std::string("incomplete indicator library: ") + (text ? text : "");
        }
    }
    if (!error.empty()) return fail(error);
    return &library;
}

Result<std::string> write_icon(const context::Image& icon, const std::string& identifier,
                               const std::string& tray_id) {
    // Four bytes per RGBA pixel: a 16x16 icon needs exactly 1024 bytes.
    const std::size_t expected = std::size_t(icon.width) * icon.height * 4;
    // The G_MAXINT limits keep int(width) * 4, the row stride, and int(height) within int.
    if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != expected ||
        icon.width > G_MAXINT / 4 || icon.height > G_MAXINT)
        return fail("invalid tray icon image");
    const std::filesystem::path dir =
        std::filesystem::path(g_get_user_runtime_dir()) / identifier / "tray";
    GObjectPtr<GdkPixbuf> pixbuf(
        gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                 int(icon.height), int(icon.width) * 4, nullptr, nullptr));
    GCharPtr png;
    gsize size = 0;
    GErrorPtr error;
    if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), out(png), &size, "png", out(error), nullptr))
        return fail(error ? error->message : "the tray icon could not be encoded");
    const std::string path = (dir / (file_safe(tray_id) + ".png")).string();
    // The file from an earlier start is used as it is: the directory may be full or read-only
    // (the cache directory under HOME, where there is no runtime directory).
    const std::string_view wanted(png.get(), size);
    if (read_regular_file(path, wanted.size()) == wanted) return path;
    // The directory is made readable by the user alone.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return fail(os_error_text(errno));
    if (!g_file_set_contents(path.c_str(), png.get(), gssize(size), out(error)))
        return fail(error ? error->message : "the tray icon could not be written");
    return path;
}

}  // namespace qmr::shell
