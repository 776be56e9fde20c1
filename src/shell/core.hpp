#pragma once
// The shell's internals, shared by its parts (application and windows, local pages and bridge,
// events, tray, services). Not for the app's code: src/lib speaks only to app.hpp and
// services/services.hpp. GTK and WebKit objects referenced here live on the main thread only.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/tasks.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _GtkWidget GtkWidget;

namespace qmr::shell {

class EventBus;     // events.hpp: listeners by name, page and native
class TaskRuntime;  // tasks.hpp: small worker pool for detached tasks

class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    context::ApplicationContext context;
    CommandHandler command_handler;
    std::vector<WindowEventHandler> window_event_handlers;
    SetupStep setup;
    std::map<std::type_index, std::shared_ptr<void>> state;
    std::vector<std::shared_ptr<Service>> services;

    std::unique_ptr<EventBus> events;
    std::unique_ptr<TaskRuntime> tasks;

    // Main thread only.
    WebKitWebContext* web_context = nullptr;
    struct WindowRecord {
        GtkWidget* window = nullptr;
        WebKitWebView* webview = nullptr;
    };
    std::map<std::string, WindowRecord, std::less<>> windows;

    // The access authority is read under this lock (only for the lookup).
    std::mutex authority_lock;

    AppHandle handle() { return AppHandle(shared_from_this()); }
};

// Seams between the shell's parts. The window code calls these; local_pages.cpp and
// bridge.cpp implement them.
namespace detail {

// Once, when the shared web context is created: registers the local-page scheme as secure and
// serves the embedded assets under the content-security policy.
void install_local_pages(WebKitWebContext* web_context, const std::shared_ptr<AppCore>& core);

// The URL of a local page, e.g. local_page_url("settings.html").
std::string local_page_url(std::string_view path);

// Whether a URL is on the local pages' origin (scheme and host).
bool is_local_origin(const url::Url& url);

// For every new web view, before it loads anything: the injected scripts at document start in
// the top frame, and the bridge's message handler carrying calls through the gate.
void attach_bridge(WebKitUserContentManager* content_manager, WebKitWebView* webview,
                   const std::shared_ptr<AppCore>& core, const std::string& window_label);

}  // namespace detail
}  // namespace qmr::shell
