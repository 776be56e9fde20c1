#pragma once
// The shell's internals, shared by its parts (application and windows, local pages and bridge,
// events, tray, services). Not for the app's code: src/lib speaks only to app.hpp and
// services/services.hpp. GTK and WebKit objects referenced here live on the main thread only.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/tasks.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _GtkWidget GtkWidget;
typedef struct _GMainLoop GMainLoop;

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

    // Where the shared web context keeps the website data, resolved when the application is
    // built; the context itself is created with the first web view (detail::web_context).
    std::filesystem::path website_data_dir;
    std::filesystem::path website_cache_dir;

    // Main thread only.
    WebKitWebContext* web_context = nullptr;
    struct WindowRecord {
        GtkWidget* window = nullptr;
        WebKitWebView* webview = nullptr;
        std::function<bool(const url::Url&)> navigation_filter;
        bool page_navigation_menu = true;
        int last_width = 0, last_height = 0, last_x = 0, last_y = 0;
    };
    std::map<std::string, WindowRecord, std::less<>> windows;
    // Requests for a window whose label is taken but which is not built yet (WebKit is still
    // being opened), in the order made; they are carried out as soon as it is built.
    std::map<std::string, std::vector<std::function<void()>>, std::less<>> waiting;

    // What other threads may know of the windows, kept in step by the main thread: a label is
    // here from the moment its creation is accepted until its window is destroyed.
    struct WindowFacts {
        bool visible = false;
        std::string uri;
    };
    std::mutex labels_lock;
    std::map<std::string, WindowFacts, std::less<>> labels;

    // The thread that built the application and runs the loop.
    std::thread::id main_thread;
    GMainLoop* loop = nullptr;               // main thread only
    std::atomic<bool> loop_ended{false};     // no further posted work will run
    std::atomic<bool> shutting_down{false};  // the loop is ending: windows go without events
    std::atomic<int> exit_status{0};
    // Whether the desktop had a place for the tray icon when the main thread last looked
    // (AppHandle::tray_hosted).
    std::atomic<bool> tray_hosted{false};
    // Run in order on the main thread once the setup step has succeeded (main thread only).
    std::vector<std::function<void()>> after_setup;

    // The access authority is read under this lock (only for the lookup).
    std::mutex authority_lock;

    AppHandle handle() { return AppHandle(shared_from_this()); }
    // The internals behind a handle, for the shell's own parts.
    static const std::shared_ptr<AppCore>& of(const AppHandle& app) { return app.core_; }
};

// Seams between the shell's parts. The window code calls these; local_pages.cpp and
// bridge.cpp implement them.
namespace detail {

// The shared web context, created on first use (main thread only). A launch that only forwards
// to the running instance never gets here, so it starts no WebKit process and opens no website
// data.
WebKitWebContext* web_context(const std::shared_ptr<AppCore>& core);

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

// Whether the calling thread is the application's main thread.
bool on_main_thread(const AppCore& core);

// The one way onto the main thread: runs fn at once when called there, else posts it to the
// default main context, where posted functions run in the order of posting. Never blocks.
// Answers false when the loop has ended and nothing posted will run any more.
bool run_on_main(const std::shared_ptr<AppCore>& core, std::function<void()> fn);

// Posts fn to the default main context even from the main thread (runs on a later turn).
void post_to_main(std::function<void()> fn);

// Ends the event loop with this status (main thread); the loop's owner then exits.
void request_exit_on_main(AppCore& core, int status);

// Cleans up what must not outlive the process and exits with the status at once, whatever
// other threads are doing.
[[noreturn]] void exit_process(int status);

}  // namespace detail
}  // namespace qmr::shell
