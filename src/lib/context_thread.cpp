/*
 * Runs the context builder on a separate pthread with an 8 MiB stack, waits for it, and returns
 * the built context. BuildJob is shared by both threads and read back only after pthread_join,
 * which orders the worker's writes before those reads. A BuildFailure becomes an exit with a
 * message, and a thread that cannot be created or joined is a fatal stop.
 */
#include "lib/context_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <optional>
#include <string>

#include "common/fatal.hpp"

namespace qmr {

namespace {

struct BuildJob {
    std::optional<context::EmbeddedAssetTable> table;
    ContextBuilder build;
    std::optional<context::ApplicationContext> result;
    bool failed = false;
};

// Any exception but BuildFailure (e.g. exhausted memory) terminates the process at once.
void* build_on_thread(void* arg) noexcept {
    auto* job = static_cast<BuildJob*>(arg);
    pthread_setname_np(pthread_self(), kContextThreadName);
    try {
        // The table moves onto the worker's stack, and the job's emptied copy is reset.
        context::EmbeddedAssetTable table = std::move(*job->table);
        job->table.reset();
        job->result.emplace(job->build(std::move(table)));
    } catch (const context::BuildFailure&) {
        // build_context has reported the faulty constant; everything it built is released.
        job->failed = true;
    }
    return nullptr;
}

[[noreturn]] void cannot_start(int error) {
    fatal_stop("unable to create thread with 8MiB stack: " + std::string(std::strerror(error)));
}

}  // namespace

context::ApplicationContext build_context_on_thread(context::EmbeddedAssetTable table,
                                                    ContextBuilder build) {
    BuildJob job;
    job.table.emplace(std::move(table));
    job.build = std::move(build);

    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) cannot_start(rc);
    if (int rc = pthread_attr_setstacksize(&attr, kContextThreadStackSize); rc != 0) {
        // The attribute object is destroyed before stopping, as on the success path.
        pthread_attr_destroy(&attr);
        cannot_start(rc);
    }
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_on_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) cannot_start(rc);
    if (int joined = pthread_join(thread, nullptr); joined != 0)
        fatal_stop("unable to join the context builder thread: " +
                   std::string(std::strerror(joined)));

    // Both flags are checked so that *job.result is never read when the build produced nothing.
    if (job.failed || !job.result)
        exit_stopped("the generated context failed during its creation\n");
    return std::move(*job.result);
}

}  // namespace qmr
