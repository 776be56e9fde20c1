#pragma once
// The shell's internals: the application as a composition of parts, each owning its state and
// saying in its type from which thread it may be reached. Not for the app's code: src/lib speaks
// only to the public headers (application, window, tray, invoke, services, process, headless).
// Posted work and signal handlers hold a std::weak_ptr<AppCore>, never a pointer to one of its
// parts.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <typeindex>
#include <vector>

#include "shell/application.hpp"
#include "shell/events.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/main_thread.hpp"
#include "shell/tasks.hpp"
#include "shell/web_runtime.hpp"
#include "shell/window.hpp"
#include "shell/window_registry.hpp"

namespace qmr::shell {

// What the app registered when it was built; read from any thread, never changed.
struct Handlers {
    CommandHandler command;
    std::vector<WindowEventHandler> window_events;
    SetupStep setup;
};

// Application state by type (Builder::manage). Filled before the application is shared with
// other threads, then only read.
class StateStore {
  public:
    void put(std::type_index type, std::shared_ptr<void> object) {
        objects_[type] = std::move(object);
    }
    void* find(std::type_index type) const {
        auto found = objects_.find(type);
        return found == objects_.end() ? nullptr : found->second.get();
    }

  private:
    std::map<std::type_index, std::shared_ptr<void>> objects_;
};

// Everything an application is made from.
struct CoreParts {
    context::ApplicationContext context;
    StateStore state;
    Handlers handlers;
    // Whether the creating thread is the main thread (MainThread).
    bool this_thread_is_main = true;
    unsigned task_threads = 4;
    // Where the web context keeps the website data (WebRuntime).
    std::filesystem::path website_data_dir;
    std::filesystem::path website_cache_dir;
    // The session-bus connection start-up has made, for the single-instance service; none when
    // the application was not built by Builder::build.
    GObjectPtr<GDBusConnection> session_bus;
};

class AppCore : public std::enable_shared_from_this<AppCore> {
    struct Key {
        explicit Key() = default;
    };

  public:
    static std::shared_ptr<AppCore> create(CoreParts parts) {
        return std::make_shared<AppCore>(Key(), std::move(parts));
    }
    AppCore(Key, CoreParts parts);

    // Any thread.
    const context::ApplicationContext& context() const { return context_; }
    const Handlers& handlers() const { return handlers_; }
    StateStore& state() { return state_; }
    MainThread& main() { return main_; }
    // The main thread, kept alive with the application by whoever holds it (MainOwned).
    std::shared_ptr<MainThread> main_shared() { return {shared_from_this(), &main_}; }
    WindowRegistry& windows() { return windows_; }
    WebRuntime& web() { return web_; }
    EventBus& events() { return events_; }
    TaskRuntime& tasks() { return *tasks_; }
    // Waits for the task workers: no task outlives an application that ends without exiting
    // the process (HeadlessApp). The runtime stays in place until they are joined, as a task
    // still running may reach it (to spawn another).
    void join_tasks() {
        if (tasks_) tasks_->join();
        tasks_.reset();
    }
    // Whether the desktop had a place for the tray icon when the main thread last looked
    // (AppHandle::tray_hosted).
    bool tray_hosted() const { return tray_hosted_.load(); }
    void set_tray_hosted(bool hosted) { tray_hosted_.store(hosted); }

    // Main thread: fn runs, in order with the others, once the setup step has succeeded.
    void after_setup(OnMain, std::function<void()> fn) { after_setup_.push_back(std::move(fn)); }
    // Main thread: the setup step has succeeded (the loop's first turn).
    void setup_done(OnMain) {
        for (auto& after : after_setup_) after();
        after_setup_.clear();
    }

    // Main thread, while the services start: the connection start-up made (once; after that
    // none).
    GObjectPtr<GDBusConnection> take_session_bus(OnMain) { return std::move(session_bus_); }

    AppHandle handle() { return AppHandle(shared_from_this()); }
    // The internals behind a handle, for the shell's own parts.
    static const std::shared_ptr<AppCore>& of(const AppHandle& app) { return app.core_; }

  private:
    const context::ApplicationContext context_;
    const Handlers handlers_;
    StateStore state_;
    MainThread main_;
    WindowRegistry windows_;
    WebRuntime web_;
    EventBus events_;
    std::atomic<bool> tray_hosted_{false};
    std::vector<std::function<void()>> after_setup_;  // main thread only
    GObjectPtr<GDBusConnection> session_bus_;         // main thread only
    // Last, so it goes first: its workers are joined while everything they may use still exists.
    std::unique_ptr<TaskRuntime> tasks_;
};

inline AppCore::AppCore(Key, CoreParts parts)
    : context_(std::move(parts.context)),
      handlers_(std::move(parts.handlers)),
      state_(std::move(parts.state)),
      main_(parts.this_thread_is_main),
      web_(std::move(parts.website_data_dir), std::move(parts.website_cache_dir)),
      session_bus_(std::move(parts.session_bus)),
      tasks_(std::make_unique<TaskRuntime>(parts.task_threads)) {}

}  // namespace qmr::shell
