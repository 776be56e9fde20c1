// The application: builder, build, event loop, exit and the application handle's non-window
// operations.
#include "shell/application.hpp"

#include <cxxabi.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "common/fatal.hpp"
#include "shell/core.hpp"
#include "shell/dirs.hpp"
#include "shell/session_bus.hpp"

namespace qmr::shell {

namespace {

const char* environment_with_home_fallback(const char* name) {
    const char* value = std::getenv(name);
    if ((!value || !*value) && std::string_view(name) == "HOME") return g_get_home_dir();
    return value;
}

std::string readable_type_name(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

Result<std::filesystem::path> own_directory(const context::ApplicationContext& context,
                                            BaseDirectory kind) {
    return app_directory(context.configuration.app_identifier, kind,
                         environment_with_home_fallback);
}

// The loop's first turn: the setup step, ahead of every window, tray, menu or page event.
void run_setup(OnMain on_main, const std::shared_ptr<AppCore>& core) {
    if (const SetupStep& setup = core->handlers().setup) {
        App app(core);
        Result<void> result;
        try {
            result = setup(app);
        } catch (...) {
            result = fail("the setup step threw");
        }
        if (!result)
            fatal_stop("Failed to setup app: error encountered during setup hook: " +
                       result.error());
    }
    core->setup_done(on_main);
    // What setup asked of the display (the main window's map) goes out now, not after the
    // loop's first turn.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

}  // namespace

// --- builder --------------------------------------------------------------------------------

struct Builder::Parts {
    CoreParts core;
    std::vector<std::shared_ptr<Service>> services;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

void Builder::store_state(std::type_index type, std::shared_ptr<void> object) {
    parts_->core.state.put(type, std::move(object));
}

void Builder::add_service(std::shared_ptr<Service> service) {
    parts_->services.push_back(std::move(service));
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    parts_->core.handlers.command = std::move(handler);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
    parts_->core.handlers.window_events.push_back(std::move(handler));
    return *this;
}

Builder& Builder::setup(SetupStep step) {
    parts_->core.handlers.setup = std::move(step);
    return *this;
}

Result<App> Builder::build(context::ApplicationContext context) && {
    return std::move(*this).build([&context] { return std::move(context); });
}

Result<App> Builder::build(std::function<context::ApplicationContext()> make_context) && {
    // GTK's accessibility bridge talks to the session bus during gtk_init without a deadline of
    // its own: a bus that accepts and never answers would hold the start for good. The bus must
    // answer within the start-up bound first; the context is made while it is being asked.
    auto attempt = detail::SessionBusAttempt::start();
    if (!attempt) return fail(attempt.error());
    context::ApplicationContext context = make_context();
    auto bus = attempt->wait();
    if (!bus) return fail(bus.error());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* name = gdk_get_display_arg_name();
        return fail(std::string("failed to open the display") +
                    (name ? std::string(" ") + name : ""));
    }
    // Only the places are settled here; nothing of WebKit is started before the services, so a
    // launch that the single-instance service forwards and ends does no WebKit work at all.
    auto data = own_directory(context, BaseDirectory::local_data);
    if (!data) return fail(data.error());
    auto cache = own_directory(context, BaseDirectory::cache);
    if (!cache) return fail(cache.error());
    CoreParts& parts = parts_->core;
    parts.context = std::move(context);
    parts.website_data_dir = std::move(*data);
    parts.website_cache_dir = std::move(*cache);
    parts.session_bus = std::move(*bus);
    std::shared_ptr<AppCore> core;
    // Out of threads or address space, the start ends with the reason, not an abort.
    try {
        core = AppCore::create(std::move(parts));
    } catch (const std::system_error& error) {
        return fail("unable to start the task runtime: " + error.code().message());
    }
    const std::vector<std::shared_ptr<Service>> services = std::move(parts_->services);

    AppHandle handle(core);
    for (const auto& service : services) {
        Result<void> started;
        try {
            started = service->initialise(handle);
        } catch (const std::system_error& error) {
            started = fail("unable to start a service's thread: " + error.code().message());
        }
        if (!started) return fail(started.error());
    }
    core->take_session_bus(core->main().assert_here());  // unless a service has taken it
    return App(core);
}

// --- event loop -----------------------------------------------------------------------------

void App::run() {
    std::shared_ptr<AppCore> core = AppCore::of(handle_);
    MainThread& main = core->main();
    const OnMain on_main = main.assert_here();
    const int status = main.run(on_main, [core](OnMain on_main) { run_setup(on_main, core); });

    // Windows go without events; their web views tell their web processes to close.
    std::vector<GtkWidget*> remaining;
    core->windows().for_each(on_main, [&](const std::string&, WindowRecord& record) {
        remaining.push_back(record.window);
    });
    for (GtkWidget* window : remaining) gtk_widget_destroy(window);

    exit_process(status);
}

// --- application handle: everything but windows ---------------------------------------------

// State used before it was stored: a fault of the program, not of its input.
void AppHandle::missing_state(const char* type_name) {
    fatal_stop("state not managed for " + readable_type_name(type_name));
}

void* AppHandle::state_by_type(std::type_index type) const {
    return core_->state().find(type);
}

const context::ApplicationContext& AppHandle::context() const {
    return core_->context();
}

std::string AppHandle::package_version() const {
    return core_->context().package_identity.version.to_string();
}

std::optional<context::Image> AppHandle::default_window_icon() const {
    return core_->context().window_icon;
}

Result<std::filesystem::path> AppHandle::config_dir() const {
    return own_directory(core_->context(), BaseDirectory::config);
}

void AppHandle::spawn(std::function<void()> task) const {
    core_->tasks().spawn(std::move(task));
}

Result<void> AppHandle::run_on_main_thread(std::function<void()> fn) const {
    return core_->main().run_or_post([fn = std::move(fn)](OnMain) { fn(); });
}

void AppHandle::exit(int status) const {
    // Once the loop has ended the request cannot be posted: exit at once.
    std::shared_ptr<AppCore> core = core_;
    if (!core->main().run_or_post(
            [core, status](OnMain on_main) { core->main().request_exit(on_main, status); }))
        exit_process(status);
}

}  // namespace qmr::shell
