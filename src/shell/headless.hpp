#pragma once
// A test hook: the application without a display or an event loop, for tests of code that
// speaks to the window shell through its public headers. The context, state, per-user
// directories, events and tasks work as in the running application. No thread is the main thread
// and nothing can be posted to it, so no window is ever created: creating one fails with "the
// event loop has ended", and the operations of a window handle fail as for a window that does
// not exist. An exit request ends the process at once, as after the loop.
#include <memory>
#include <string>
#include <typeindex>

#include "context/context.hpp"
#include "shell/application.hpp"
#include "shell/window.hpp"

namespace qmr::shell {

class HeadlessApp {
  public:
    explicit HeadlessApp(context::ApplicationContext context);
    // Joins the task workers first: no task outlives the application it was given.
    ~HeadlessApp();
    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;

    // Stores one object per type as application state, as Builder::manage does.
    template <class T>
    HeadlessApp& manage(std::shared_ptr<T> object) {
        store_state(std::type_index(typeid(T)), std::static_pointer_cast<void>(object));
        return *this;
    }

    AppHandle& handle() { return handle_; }
    // A handle for the label, as window-event handlers receive one.
    Window window(std::string label) const;
    // Stands in for the desktop's tray host: AppHandle::tray_hosted() answers this (at first
    // false, as for an application without a tray).
    void set_tray_hosted(bool hosted);

  private:
    void store_state(std::type_index type, std::shared_ptr<void> object);
    AppHandle handle_;
};

}  // namespace qmr::shell
