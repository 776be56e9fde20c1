#pragma once
// Windows: what a window shows and how it is made, the handle to a window by label, and the
// window events. A handle's operations may be called from any thread: on the main thread they
// run at once; elsewhere they are posted to the main loop and run there in order (the result is
// then that of the posting).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/result.hpp"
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

// Loading a page again on its own after it could not be reached (no network, an unknown host, a
// refused or timed-out connection): each time its host accepts a connection, while the window
// still shows that page's failure. Tried when the network changes, and else after a wait that
// starts at `first_wait` and doubles with each failure up to `longest_wait`. A page that loads,
// and any other navigation, ends the tries.
struct ReloadUnreachable {
    std::function<bool(const url::Url&)> pages;  // the pages tried again
    std::chrono::milliseconds first_wait{0};
    std::chrono::milliseconds longest_wait{0};
};

struct WindowConfig {
    std::string label;
    Page page;
    std::string title;
    std::optional<Size> inner_size;
    std::optional<Size> min_inner_size;
    bool visible = true;
    bool resizable = true;
    bool centered = false;
    // Window and page; a failed load's page writes its text in a colour that stands out on it.
    std::optional<Color> background_color;
    bool background_throttling = true;
    // Asked before every top-frame navigation; false cancels it. Empty: no filter.
    std::function<bool(const url::Url&)> navigation_filter;
    // Back, Forward, Stop and Reload in the page's context menu. A window whose page has
    // nowhere to go leaves them out.
    bool page_navigation_menu = true;
    // Which failed pages are loaded again on their own; none when absent.
    std::optional<ReloadUnreachable> reload_unreachable;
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

using WindowEventHandler = std::function<void(const Window& window, WindowEvent& event)>;

}  // namespace qmr::shell
