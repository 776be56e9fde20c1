#include "shell/headless.hpp"

#include <utility>

#include "shell/core.hpp"

namespace qmr::shell {

namespace {

std::shared_ptr<AppCore> make_headless_core(context::ApplicationContext context) {
    CoreParts parts;
    parts.context = std::move(context);
    // No thread is the main thread and no loop runs: nothing is posted, so no GTK call is made.
    parts.this_thread_is_main = false;
    parts.task_threads = 1;
    return AppCore::create(std::move(parts));
}

}  // namespace

HeadlessApp::HeadlessApp(context::ApplicationContext context)
    : handle_(make_headless_core(std::move(context))) {}

HeadlessApp::~HeadlessApp() {
    AppCore::of(handle_)->join_tasks();
}

void HeadlessApp::store_state(std::type_index type, std::shared_ptr<void> object) {
    AppCore::of(handle_)->state().put(type, std::move(object));
}

Window HeadlessApp::window(std::string label) const {
    return Window(AppCore::of(handle_), std::move(label));
}

void HeadlessApp::set_tray_hosted(bool hosted) {
    AppCore::of(handle_)->set_tray_hosted(hosted);
}

}  // namespace qmr::shell
