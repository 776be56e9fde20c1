#pragma once
// The window shell's public face: the application builder, the application handle, windows by
// label, events, the tray, tasks and exit. Everything here may be called from any thread: on
// the main thread an operation runs at once; elsewhere it is posted to the main loop and runs
// there in order (the result is then that of the posting).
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
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "context/context.hpp"
#include "url/url.hpp"

namespace qmr::shell {

class AppCore;  // the shell's internals (shell/core.hpp)
class AppHandle;

struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};
struct Size {
    int width = 0;
    int height = 0;
};

// What a window shows: a remote URL, or a local page served from the embedded assets.
struct RemotePage {
    url::Url url;
};
struct LocalPage {
    std::string path;
};  // e.g. "settings.html"
using Page = std::variant<RemotePage, LocalPage>;

struct WindowConfig {
    std::string label;
    Page page;
    std::string title;
    std::optional<Size> inner_size;
    std::optional<Size> min_inner_size;
    bool visible = true;
    bool resizable = true;
    bool centered = false;
    std::optional<Color> background_color;  // window and page
    bool background_throttling = true;
    // Asked before every top-frame navigation; false cancels it. Empty: no filter.
    std::function<bool(const url::Url&)> navigation_filter;
    // Back, Forward, Stop and Reload in the page's context menu. A window whose page has
    // nowhere to go leaves them out.
    bool page_navigation_menu = true;
};

// A window found by label. Operations answer success or an error text.
class Window {
  public:
    const std::string& label() const { return label_; }
    AppHandle app() const;  // the application the window belongs to
    Result<void> show() const;
    Result<void> hide() const;
    Result<void> unminimize() const;
    Result<void> set_focus() const;
    Result<void> navigate(const url::Url& url) const;
    Result<void> close() const;
    Result<bool> is_visible() const;
    Result<std::string> url() const;  // the page's current URI

    Window(std::shared_ptr<AppCore> core, std::string label)
        : core_(std::move(core)), label_(std::move(label)) {}

  private:
    std::shared_ptr<AppCore> core_;
    std::string label_;
};

enum class WindowEventKind { close_requested, destroyed, focused, unfocused, resized, moved };

class WindowEvent {
  public:
    explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
    WindowEventKind kind() const { return kind_; }
    // Only meaningful for close_requested: the window stays open.
    void prevent_close() { prevented_ = true; }
    bool close_prevented() const { return prevented_; }

  private:
    WindowEventKind kind_;
    bool prevented_ = false;
};

struct Event {
    std::string name;
    std::uint32_t id = 0;
    std::string payload;  // the payload as JSON text
};
using EventListener = std::function<void(const Event&)>;

// One call of desktopBridge.invoke that passed the gate. The reply is answered exactly once;
// later answers are ignored, and a reply for a page that has gone away is dropped.
class InvokeReply {
  public:
    virtual ~InvokeReply() = default;
    virtual void resolve(nlohmann::json value) = 0;
    virtual void reject(nlohmann::json error) = 0;  // usually a JSON string with the text
    // A value already written as JSON text, for replies whose member order matters. The default
    // re-reads it, so members come out in the JSON value's own (sorted) order; a transport can
    // splice the text as it stands instead.
    virtual void resolve_json_text(std::string_view json_text) {
        resolve(nlohmann::json::parse(json_text, nullptr, false));
    }
};

using WindowEventHandler = std::function<void(const Window& window, WindowEvent& event)>;

struct MenuEntry {
    std::string id;
    std::string label;
    bool enabled = true;
    std::optional<std::string> accelerator;
};
struct MenuSeparator {};
using MenuItem = std::variant<MenuEntry, MenuSeparator>;

enum class TrayIconEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle };
enum class MouseButtonState { up, down };

struct TrayIconEvent {
    std::string id;  // the tray's id
    TrayIconEventKind kind = TrayIconEventKind::move;
    MouseButton button = MouseButton::left;                // click and double click
    MouseButtonState button_state = MouseButtonState::up;  // click
};

struct TrayConfig {
    std::string id;
    context::Image icon;
    std::optional<std::string> tooltip;
    std::vector<MenuItem> menu;
    // Menu events, on the main thread, with the chosen entry's id.
    std::function<void(AppHandle& app, const std::string& entry_id)> on_menu_event;
    // Pointer events on the icon. The indicator protocol delivers none on this platform.
    std::function<void(AppHandle& app, const TrayIconEvent& event)> on_tray_event;
};

// Handle to the running application; every copy refers to the same application.
class AppHandle {
  public:
    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    // Windows by label.
    std::optional<Window> get_window(std::string_view label) const;
    std::vector<Window> windows() const;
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

    // Per-user directories: the XDG base directory of each kind joined with the identifier.
    Result<std::filesystem::path> config_dir() const;
    Result<std::filesystem::path> data_dir() const;
    Result<std::filesystem::path> local_data_dir() const;
    Result<std::filesystem::path> cache_dir() const;
    Result<std::filesystem::path> log_dir() const;

    // Events: app-level listeners are called on the emitting thread with the payload text.
    std::uint32_t listen_any(std::string name, EventListener listener) const;
    void unlisten(std::uint32_t id) const;
    Result<void> emit(std::string_view name, const nlohmann::json& payload) const;
    Result<void> emit_to(std::string_view window_label, std::string_view name,
                         const nlohmann::json& payload) const;

    Result<void> create_tray(TrayConfig config) const;
    // Whether the desktop shows the tray icon somewhere now: a tray was created, and the
    // session bus has a StatusNotifierWatcher with a host or, on X11, a system tray manager
    // holds the screen's tray selection. Looked up on the main thread; elsewhere it answers
    // what the main thread last found.
    bool tray_hosted() const;

    // Runs a detached task on the task runtime's worker threads.
    void spawn(std::function<void()> task) const;
    // Runs a function on the main thread (at once when already there, else posted in order).
    void run_on_main_thread(std::function<void()> fn) const;

    // Asks the event loop to end with this status; when that cannot be posted, cleans up and
    // exits at once.
    void exit(int status) const;

  private:
    friend class AppCore;  // the shell's own parts reach its internals through AppCore::of
    void* state_by_type(std::type_index type) const;
    [[noreturn]] static void missing_state(const char* type_name);
    std::shared_ptr<AppCore> core_;
};

struct Bytes {
    std::vector<std::uint8_t> data;
};

struct Invoke {
    std::string command;
    std::variant<nlohmann::json, Bytes> payload;
    std::string window_label;
    std::string webview_label;
    AppHandle app;
    std::shared_ptr<InvokeReply> reply;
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
