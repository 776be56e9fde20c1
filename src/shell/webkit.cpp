#include "shell/webkit.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace qmr::shell {
namespace {

constexpr const char* kLibrary = "libwebkit2gtk-4.1.so.0";

WebKitApi table;
std::string load_error;
std::once_flag loaded;

template <class F>
void resolve(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    if (!out && load_error.empty()) load_error = std::string(kLibrary) + " has no " + name;
}

void load() {
    // Global, as if linked: what WebKit itself loads later expects to find its symbols.
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        const char* text = dlerror();
        load_error = std::string("failed to load ") + kLibrary + ": " + (text ? text : "");
        return;
    }
    WebKitApi resolved;
    // The library's own dependencies (JavaScriptCore, the HTTP library) are searched too.
#define QMR_RESOLVE(name) resolve(handle, #name, resolved.name);
    QMR_WEBKIT_FUNCTIONS(QMR_RESOLVE)
#undef QMR_RESOLVE
    if (load_error.empty()) table = resolved;
}

}  // namespace

Result<void> load_webkit() {
    std::call_once(loaded, load);
    if (!load_error.empty()) return fail(load_error);
    return {};
}

const WebKitApi& webkit() {
    return table;
}

}  // namespace qmr::shell
