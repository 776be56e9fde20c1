#include "shell/main_thread.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace qmr::shell {

namespace {

struct Posted {
    std::function<void(OnMain)> fn;
    OnThrow on_throw;
};

// The text of the exception being handled.
std::string thrown_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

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
    std::string what;
    try {
        if (posted->fn) posted->fn(OnMain());
        return G_SOURCE_REMOVE;
    } catch (...) {
        // Nothing may unwind into the main loop, and nothing may vanish without a word.
        what = thrown_text();
    }
    std::fprintf(stderr, "qmr: work posted to the main thread failed: %s\n", what.c_str());
    if (posted->on_throw) {
        try {
            posted->on_throw(OnMain(), what);
        } catch (...) {
            std::fprintf(stderr, "qmr: reporting that failure failed too: %s\n",
                         thrown_text().c_str());
        }
    }
    return G_SOURCE_REMOVE;
}

void MainThread::free_posted(void* data) noexcept {
    delete static_cast<Posted*>(data);
}

void MainThread::attach(std::function<void(OnMain)> fn, OnThrow on_throw, int priority) {
    // An idle source attached to the default context: FIFO among equal priorities, and the
    // destroy-notify frees the function even if the source never runs.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(source, run_posted, new Posted{std::move(fn), std::move(on_throw)},
                          free_posted);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

Result<void> MainThread::run_or_post(std::function<void(OnMain)> fn, OnThrow on_throw) {
    if (!is_current()) return post(std::move(fn), std::move(on_throw));
    try {
        if (fn) fn(OnMain());
    } catch (...) {
        return fail(thrown_text());
    }
    return {};
}

Result<void> MainThread::post(std::function<void(OnMain)> fn, OnThrow on_throw) {
    if (ended_.load()) return fail(std::string(kLoopEnded));
    attach(std::move(fn), std::move(on_throw), G_PRIORITY_DEFAULT);
    return {};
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
    attach(std::move(first_turn), {}, G_PRIORITY_HIGH);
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
