#pragma once
// The windows by label. The main thread owns the windows themselves; any thread may ask which
// labels exist and what the main thread last saw of them (their facts). A label is known from
// the moment its window's creation is accepted until the window is destroyed.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/glib_ptr.hpp"
#include "shell/main_thread.hpp"
#include "shell/window.hpp"
#include "url/url.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace qmr::shell {

// A page the window could not load, whose failure page it shows, and the next try to load it
// again when it may be.
struct FailedPage {
    std::string uri;
    unsigned failures = 0;  // tries of this page in a row that failed, this one included
    bool reload = false;    // tried again on its own (WindowConfig::reload_unreachable)
    AttachedSource next_try;
    CancelOnDrop connecting;  // the try's connection to the page's host, while under way
};

// A window and its web view (main thread only).
struct WindowRecord {
    GtkWidget* window = nullptr;
    WebKitWebView* webview = nullptr;
    std::function<bool(const url::Url&)> navigation_filter;
    bool page_navigation_menu = true;
    std::optional<Color> background;
    std::optional<ReloadUnreachable> reload_unreachable;
    int last_width = 0, last_height = 0, last_x = 0, last_y = 0;
    // A load started while the engine still sets up the web view's first page, or puts up a
    // failure page, can be lost in it (the view then stays blank, or on the failure): until that
    // page has committed or its load has ended, the latest navigation asked waits here. Never for
    // long: a page that does not commit within the bound no longer holds it.
    bool holding = true;
    bool first_load_started = false;
    std::optional<std::string> waiting_uri;
    AttachedSource hold_bound;
    bool failure_page_going_up = false;
    std::optional<FailedPage> failed;
    // A load was asked since the last one started: a failure reported now is an earlier load's.
    bool load_asked = false;
};

// What other threads may know of a window, kept in step by the main thread.
struct WindowFacts {
    bool visible = false;
    std::string uri;
};

class WindowRegistry {
  public:
    // Any thread. Takes the label for a window about to be created; false when it is in use.
    bool reserve(const std::string& label, WindowFacts initial);
    // Any thread. Gives a reserved label back when its window will not be created after all.
    void unreserve(std::string_view label);
    bool known(std::string_view label) const;
    std::optional<WindowFacts> facts(std::string_view label) const;

    // Main thread: the window of a reserved label is built.
    void add(OnMain, const std::string& label, WindowRecord record);
    // Main thread: the label's window, or nullptr while it is still being created or gone.
    WindowRecord* find(OnMain, std::string_view label);
    // Main thread: the window of the label was destroyed. Nothing when the label's record is not
    // this window's; else whether no window is left, decided with the facts' removal in one step.
    std::optional<bool> remove(OnMain, std::string_view label, GtkWidget* window);
    // Main thread: changes the label's facts, if it is known.
    void update_facts(OnMain, std::string_view label,
                      const std::function<void(WindowFacts&)>& update);
    // Main thread: a request for a window whose label is reserved but which is not built yet
    // (WebKit is still being opened) waits here, in the order made.
    void wait(OnMain, const std::string& label, std::function<void(OnMain)> request);
    // Main thread: the requests waiting for the label's window, taken out in order.
    std::vector<std::function<void(OnMain)>> take_waiting(OnMain, std::string_view label);
    // Main thread: each window, as (label, record).
    template <class F>
    void for_each(OnMain, F&& f) {
        for (auto& [label, record] : records_) f(label, record);
    }

  private:
    std::map<std::string, WindowRecord, std::less<>> records_;  // main thread only
    std::map<std::string, std::vector<std::function<void(OnMain)>>, std::less<>>
        waiting_;  // main thread only
    mutable std::mutex lock_;
    std::map<std::string, WindowFacts, std::less<>> facts_;  // under lock_
};

}  // namespace qmr::shell
