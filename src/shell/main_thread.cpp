#include "shell/main_thread.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>

namespace qmr::shell {

namespace {

struct Posted {
    std::function<void(OnMain)> fn;
};

}  // namespace

MainThread::MainThread(bool this_thread_is_main)
    : thread_(this_thread_is_main ? std::this_thread::get_id() : std::thread::id()),
      ended_(!this_thread_is_main) {}

// The running application never gets here: it ends its process from the main thread.
MainThread::~MainThread() {
    if (loop_) g_main_loop_unref(loop_);
}

std::optional<OnMain> MainThread::here() const {
    if (!is_current()) return std::nullopt;
    return OnMain();
}

OnMain MainThread::assert_here() const {
    g_assert(is_current());
    return OnMain();
}

int MainThread::run_posted(void* data) noexcept {
    auto* posted = static_cast<Posted*>(data);
    try {
        if (posted->fn) posted->fn(OnMain());
    } catch (...) {
        // Nothing may unwind into the main loop; the function's owner reports its own failures.
    }
    return G_SOURCE_REMOVE;
}

void MainThread::free_posted(void* data) noexcept {
    delete static_cast<Posted*>(data);
}

void MainThread::attach(std::function<void(OnMain)> fn, int priority) {
    // An idle source attached to the default context: FIFO among equal priorities, and the
    // destroy-notify frees the function even if the source never runs.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(source, run_posted, new Posted{std::move(fn)}, free_posted);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

bool MainThread::run_or_post(std::function<void(OnMain)> fn) {
    if (is_current()) {
        fn(OnMain());
        return true;
    }
    return post(std::move(fn));
}

bool MainThread::post(std::function<void(OnMain)> fn) {
    if (ended_.load()) return false;
    attach(std::move(fn), G_PRIORITY_DEFAULT);
    return true;
}

void MainThread::request_exit(OnMain, int status) {
    if (!loop_ || ended_.load()) exit_process(status);
    if (shutting_down_.exchange(true)) return;  // the first request decides the status
    status_.store(status);
    g_main_loop_quit(loop_);
}

int MainThread::run(OnMain, std::function<void(OnMain)> first_turn) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    // The first turn runs ahead of every window, tray, menu or page event and of anything other
    // threads posted meanwhile.
    attach(std::move(first_turn), G_PRIORITY_HIGH);
    if (!shutting_down_.load()) g_main_loop_run(loop_);
    ended_.store(true);
    shutting_down_.store(true);
    return status_.load();
}

void exit_process(int status) {
    // Only the output streams: flushing every stream would wait for a thread blocked reading
    // standard input. Worker threads may be inside tasks; nothing waits for them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace qmr::shell
