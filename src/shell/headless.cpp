#include "shell/headless.hpp"

#include <utility>

#include "shell/core.hpp"

namespace qmr::shell {

namespace {

std::shared_ptr<AppCore> make_headless_core(context::ApplicationContext context) {
    auto core = std::make_shared<AppCore>(/*this_thread_is_main=*/false);
    core->context = std::move(context);
    core->events = std::make_unique<EventBus>();
    core->tasks = std::make_unique<TaskRuntime>(1);
    // No thread is the main thread and no loop runs: nothing is posted, so no GTK call is made.
    return core;
}

}  // namespace

HeadlessApp::HeadlessApp(context::ApplicationContext context)
    : handle_(make_headless_core(std::move(context))) {}

HeadlessApp::~HeadlessApp() {
    AppCore::of(handle_)->tasks.reset();
}

void HeadlessApp::store_state(std::type_index type, std::shared_ptr<void> object) {
    AppCore::of(handle_)->state[type] = std::move(object);
}

Window HeadlessApp::window(std::string label) const {
    return Window(AppCore::of(handle_), std::move(label));
}

void HeadlessApp::set_tray_hosted(bool hosted) {
    AppCore::of(handle_)->tray_hosted.store(hosted);
}

}  // namespace qmr::shell
