// The application: builder, build, event loop, exit, the application handle's non-window
// operations and the one way onto the main thread.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/fatal.hpp"
#include "shell/core.hpp"
#include "shell/dirs.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/session_bus.hpp"
#include "shell/webkit.hpp"

namespace qmr::shell {

namespace {

constexpr unsigned kTaskThreads = 4;

const char* environment_with_home_fallback(const char* name) {
    const char* value = std::getenv(name);
    if ((!value || !*value) && std::string_view(name) == "HOME") return g_get_home_dir();
    return value;
}

Result<std::filesystem::path> app_directory(const AppCore& core, BaseDirectory kind) {
    auto base = base_directory(kind, environment_with_home_fallback);
    const std::string& identifier = core.context.configuration.app_identifier;
    if (!base || identifier.empty()) return fail("unknown path");
    return *base / identifier;
}

// The shared web context: one data directory for every web view, so cookies and storage
// persist across runs.
WebKitWebContext* create_web_context(const AppCore& core) {
    const std::filesystem::path& data = core.website_data_dir;
    const WebKitApi& wk = webkit();
    GObjectPtr<WebKitWebsiteDataManager> manager(wk.webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", core.website_cache_dir.c_str(),
        nullptr));
    WebKitWebContext* context = wk.webkit_web_context_new_with_website_data_manager(manager.get());
    wk.webkit_cookie_manager_set_persistent_storage(
        wk.webkit_website_data_manager_get_cookie_manager(manager.get()),
        (data / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return context;  // it holds the manager
}

// Pages start no downloads.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) noexcept {
    webkit().webkit_download_cancel(download);
}

struct Posted {
    std::function<void()> fn;
};

gboolean run_posted(gpointer data) noexcept {
    auto* posted = static_cast<Posted*>(data);
    try {
        if (posted->fn) posted->fn();
    } catch (...) {
        // Nothing may unwind into the main loop; the function's owner reports its own failures.
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) noexcept {
    delete static_cast<Posted*>(data);
}

struct SetupData {
    std::shared_ptr<AppCore> core;
};

gboolean run_setup(gpointer data) noexcept {
    auto core = static_cast<SetupData*>(data)->core;
    if (core->setup) {
        App app(core);
        Result<void> result;
        try {
            result = core->setup(app);
        } catch (...) {
            result = fail("the setup step threw");
        }
        if (!result)
            fatal_stop("Failed to setup app: error encountered during setup hook: " +
                       result.error());
    }
    for (auto& after : core->after_setup) after();
    core->after_setup.clear();
    return G_SOURCE_REMOVE;
}

void free_setup(gpointer data) noexcept {
    delete static_cast<SetupData*>(data);
}

}  // namespace

// --- the one way onto the main thread -------------------------------------------------------

namespace detail {

bool on_main_thread(const AppCore& core) {
    return std::this_thread::get_id() == core.main_thread;
}

WebKitWebContext* web_context(const std::shared_ptr<AppCore>& core) {
    if (!core->web_context) {
        core->web_context = create_web_context(*core);
        g_signal_connect(core->web_context, "download-started", G_CALLBACK(on_download_started),
                         nullptr);
        // Before any web view exists, so no page can load ahead of the local pages' scheme.
        install_local_pages(core->web_context, core);
    }
    return core->web_context;
}

void post_to_main(std::function<void()> fn) {
    // An idle source attached to the default context: FIFO among equal priorities, and the
    // destroy-notify frees the function even if the source never runs.
    GSourcePtr source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), run_posted, new Posted{std::move(fn)}, free_posted);
    g_source_attach(source.get(), g_main_context_default());
}

bool run_on_main(const std::shared_ptr<AppCore>& core, std::function<void()> fn) {
    if (on_main_thread(*core)) {
        fn();
        return true;
    }
    if (core->loop_ended.load()) return false;
    post_to_main(std::move(fn));
    return true;
}

void request_exit_on_main(AppCore& core, int status) {
    if (!core.loop || core.loop_ended.load()) exit_process(status);
    if (core.shutting_down.exchange(true)) return;  // the first request decides the status
    core.exit_status.store(status);
    g_main_loop_quit(core.loop);
}

void exit_process(int status) {
    // Only the output streams: flushing every stream would wait for a thread blocked reading
    // standard input. Worker threads may be inside tasks; nothing waits for them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace detail

// --- builder --------------------------------------------------------------------------------

struct Builder::Parts {
    std::map<std::type_index, std::shared_ptr<void>> state;
    std::vector<std::shared_ptr<Service>> services;
    CommandHandler command_handler;
    std::vector<WindowEventHandler> window_event_handlers;
    SetupStep setup;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

void Builder::store_state(std::type_index type, std::shared_ptr<void> object) {
    parts_->state[type] = std::move(object);
}

void Builder::add_service(std::shared_ptr<Service> service) {
    parts_->services.push_back(std::move(service));
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    parts_->command_handler = std::move(handler);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
    parts_->window_event_handlers.push_back(std::move(handler));
    return *this;
}

Builder& Builder::setup(SetupStep step) {
    parts_->setup = std::move(step);
    return *this;
}

Result<App> Builder::build(context::ApplicationContext context) && {
    // GTK's accessibility bridge talks to the session bus during gtk_init without a deadline of
    // its own: a bus that accepts and never answers would hold the start for good. The bus must
    // answer within the start-up bound first.
    if (auto bus = detail::reach_session_bus(); !bus) return fail(bus.error());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* name = gdk_get_display_arg_name();
        return fail(std::string("failed to open the display") +
                    (name ? std::string(" ") + name : ""));
    }
    auto core = std::make_shared<AppCore>();
    core->main_thread = std::this_thread::get_id();
    core->context = std::move(context);
    core->state = std::move(parts_->state);
    core->services = std::move(parts_->services);
    core->command_handler = std::move(parts_->command_handler);
    core->window_event_handlers = std::move(parts_->window_event_handlers);
    core->setup = std::move(parts_->setup);

    // Only the places are settled here; nothing of WebKit is started before the services, so a
    // launch that the single-instance service forwards and ends does no WebKit work at all.
    auto data = app_directory(*core, BaseDirectory::local_data);
    if (!data) return fail(data.error());
    auto cache = app_directory(*core, BaseDirectory::cache);
    if (!cache) return fail(cache.error());
    core->website_data_dir = std::move(*data);
    core->website_cache_dir = std::move(*cache);

    // Out of threads or address space, the start ends with the reason, not an abort.
    try {
        core->tasks = std::make_unique<TaskRuntime>(kTaskThreads);
    } catch (const std::system_error& error) {
        return fail("unable to start the task runtime: " + error.code().message());
    }
    core->events = std::make_unique<EventBus>();

    AppHandle handle(core);
    for (auto& service : core->services) {
        Result<void> started;
        try {
            started = service->initialise(handle);
        } catch (const std::system_error& error) {
            started = fail("unable to start a service's thread: " + error.code().message());
        }
        if (!started) return fail(started.error());
    }
    return App(core);
}

// --- event loop -----------------------------------------------------------------------------

void App::run() {
    std::shared_ptr<AppCore> core = AppCore::of(handle_);
    core->loop = g_main_loop_new(nullptr, FALSE);
    // Setup runs in the loop's first turn, ahead of every window, tray, menu or page event and
    // of anything other threads posted meanwhile.
    g_idle_add_full(G_PRIORITY_HIGH, run_setup, new SetupData{core}, free_setup);
    if (!core->shutting_down.load()) g_main_loop_run(core->loop);
    core->loop_ended.store(true);
    core->shutting_down.store(true);

    // Windows go without events; their web views tell their web processes to close.
    std::vector<GtkWidget*> remaining;
    for (auto& [label, record] : core->windows) remaining.push_back(record.window);
    for (GtkWidget* window : remaining) gtk_widget_destroy(window);

    detail::exit_process(core->exit_status.load());
}

// --- application handle: everything but windows ---------------------------------------------

void* AppHandle::state_by_type(std::type_index type) const {
    auto found = core_->state.find(type);
    return found == core_->state.end() ? nullptr : found->second.get();
}

const context::ApplicationContext& AppHandle::context() const {
    return core_->context;
}

std::string AppHandle::package_version() const {
    return core_->context.package_identity.version.to_string();
}

std::optional<context::Image> AppHandle::default_window_icon() const {
    return core_->context.window_icon;
}

Result<std::filesystem::path> AppHandle::config_dir() const {
    return app_directory(*core_, BaseDirectory::config);
}
Result<std::filesystem::path> AppHandle::data_dir() const {
    return app_directory(*core_, BaseDirectory::data);
}
Result<std::filesystem::path> AppHandle::local_data_dir() const {
    return app_directory(*core_, BaseDirectory::local_data);
}
Result<std::filesystem::path> AppHandle::cache_dir() const {
    return app_directory(*core_, BaseDirectory::cache);
}
Result<std::filesystem::path> AppHandle::log_dir() const {
    return app_directory(*core_, BaseDirectory::log);
}

void AppHandle::spawn(std::function<void()> task) const {
    core_->tasks->spawn(std::move(task));
}

void AppHandle::run_on_main_thread(std::function<void()> fn) const {
    detail::run_on_main(core_, std::move(fn));
}

void AppHandle::exit(int status) const {
    if (detail::on_main_thread(*core_)) {
        detail::request_exit_on_main(*core_, status);
        return;
    }
    // Off the main thread: post the request; once the loop has ended it cannot be posted, so
    // exit at once.
    std::shared_ptr<AppCore> core = core_;
    if (!detail::run_on_main(core, [core, status] { detail::request_exit_on_main(*core, status); }))
        detail::exit_process(status);
}

}  // namespace qmr::shell
