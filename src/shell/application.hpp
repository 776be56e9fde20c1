#pragma once
// The application: the builder, the running application and its handle, app-level events,
// services, tasks and exit. The handle may be used from any thread: on the main thread an
// operation runs at once; elsewhere it is posted to the main loop and runs there in order (the
// result is then that of the posting).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "common/result.hpp"
#include "context/context.hpp"
#include "shell/window.hpp"

namespace qmr::shell {

class AppCore;      // the shell's internals (shell/core.hpp)
struct Invoke;      // shell/invoke.hpp
struct TrayConfig;  // shell/tray.hpp

struct Event {
    std::string name;
    std::uint32_t id = 0;
    std::string payload;  // the payload as JSON text
};
using EventListener = std::function<void(const Event&)>;

// Handle to the running application; every copy refers to the same application.
class AppHandle {
  public:
    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    // A window by label.
    std::optional<Window> get_window(std::string_view label) const;
    // Creates the window with its web view; a label already in use is refused.
    Result<Window> create_window(WindowConfig config) const;

    // State stored by type (Builder::manage); nullptr when none of that type was stored.
    template <class T>
    T* try_state() const {
        return static_cast<T*>(state_by_type(std::type_index(typeid(T))));
    }
    // State that must exist: a missing one is a fatal stop.
    template <class T>
    T& state() const {
        T* found = try_state<T>();
        if (!found) missing_state(typeid(T).name());
        return *found;
    }

    const context::ApplicationContext& context() const;
    std::string package_version() const;  // the package identity's version, printed
    std::optional<context::Image> default_window_icon() const;

    // The per-user configuration directory: the XDG base directory joined with the identifier.
    Result<std::filesystem::path> config_dir() const;

    // Events: app-level listeners are called on the emitting thread with the payload text.
    std::uint32_t listen_any(std::string name, EventListener listener) const;
    Result<void> emit(std::string_view name, const nlohmann::json& payload) const;
    Result<void> emit_to(std::string_view window_label, std::string_view name,
                         const nlohmann::json& payload) const;

    // Builds the tray on the main thread: at once when called there, with its result. From
    // elsewhere it is posted and the result is that of posting; the build's own result then
    // goes to `created` on the main thread, and a failure is written to standard error too.
    Result<void> create_tray(TrayConfig config,
                             std::function<void(Result<void>)> created = {}) const;
    // Whether the desktop shows the tray icon somewhere now: a tray was created, and the
    // session bus has a StatusNotifierWatcher with a host or, on X11, a system tray manager
    // holds the screen's tray selection. Looked up on the main thread; elsewhere it answers
    // what the main thread last found.
    bool tray_hosted() const;

    // Runs a detached task on the task runtime's worker threads.
    void spawn(std::function<void()> task) const;
    // Runs a function on the main thread (at once when already there, else posted in order).
    // Fails when it will not run (the loop has ended) or, run at once, with what it threw; what
    // it throws once posted is written to standard error.
    Result<void> run_on_main_thread(std::function<void()> fn) const;

    // Asks the event loop to end with this status; when that cannot be posted, cleans up and
    // exits at once.
    void exit(int status) const;

  private:
    friend class AppCore;  // the shell's own parts reach its internals through AppCore::of
    void* state_by_type(std::type_index type) const;
    [[noreturn]] static void missing_state(const char* type_name);
    std::shared_ptr<AppCore> core_;
};

// The one command handler: true when it knows the name (the call is answered now or later by
// a task holding the reply); false makes the shell reject it with "Command X not found".
using CommandHandler = std::function<bool(Invoke& call)>;

// A service the application initialises, in registration order, when it is built.
class Service {
  public:
    virtual ~Service() = default;
    virtual Result<void> initialise(AppHandle& app) = 0;
};

class App;
using SetupStep = std::function<Result<void>(App& app)>;

class Builder {
  public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // Stores one object per type as application state.
    template <class T>
    Builder& manage(std::shared_ptr<T> object) {
        store_state(std::type_index(typeid(T)), std::static_pointer_cast<void>(object));
        return *this;
    }
    // Registers a service: stored as state of its own type and initialised at build.
    template <class T>
    Builder& register_service(std::shared_ptr<T> service) {
        manage<T>(service);
        add_service(std::static_pointer_cast<Service>(service));
        return *this;
    }
    Builder& invoke_handler(CommandHandler handler);
    Builder& on_window_event(WindowEventHandler handler);
    Builder& setup(SetupStep step);

    // Opens the display, creates the loop and the shell's facilities, then initialises the
    // services in order; the first failure ends the build with its error.
    Result<App> build(context::ApplicationContext context) &&;
    // The same, with the context made by `make_context` on this thread while the session bus is
    // being reached.
    Result<App> build(std::function<context::ApplicationContext()> make_context) &&;

  private:
    void store_state(std::type_index type, std::shared_ptr<void> object);
    void add_service(std::shared_ptr<Service> service);
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

class App {
  public:
    explicit App(std::shared_ptr<AppCore> core) : handle_(core) {}
    AppHandle& handle() { return handle_; }
    // Runs the event loop: setup first, then events. Never returns: the process ends with the
    // status of the exit request (0 when the last window closed).
    [[noreturn]] void run();

  private:
    AppHandle handle_;
};

}  // namespace qmr::shell
