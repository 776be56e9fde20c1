#include "shell/tasks.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmr::shell {

struct TaskRuntime::Impl {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::vector<std::thread> workers;

    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock guard(lock);
                ready.wait(guard, [this] { return stopping || !queue.empty(); });
                if (queue.empty()) return;  // stopping, and nothing left to run
                task = std::move(queue.front());
                queue.pop_front();
            }
            // A task is detached: nobody waits for it, so whatever it throws ends with it.
            try {
                task();
            } catch (...) {
            }
        }
    }
};

TaskRuntime::TaskRuntime(unsigned threads) : impl_(std::make_unique<Impl>()) {
    if (threads == 0) threads = 1;
    try {
        for (unsigned i = 0; i < threads; ++i) {
            impl_->workers.emplace_back([impl = impl_.get()] {
                pthread_setname_np(pthread_self(), "task-worker");
                impl->work();
            });
        }
    } catch (...) {
        // A thread that cannot be started (std::system_error): the ones that did are joined
        // before the error goes on, as a running std::thread must never be destroyed.
        join();
        throw;
    }
}

// Runs what is queued, then joins. The application never gets here: it ends its process from
// the main thread without waiting for tasks.
TaskRuntime::~TaskRuntime() {
    join();
}

void TaskRuntime::join() {
    {
        std::lock_guard guard(impl_->lock);
        impl_->stopping = true;
    }
    impl_->ready.notify_all();
    for (auto& worker : impl_->workers) worker.join();
    impl_->workers.clear();
}

void TaskRuntime::spawn(std::function<void()> task) {
    if (!task) return;
    {
        std::lock_guard guard(impl_->lock);
        impl_->queue.push_back(std::move(task));
    }
    impl_->ready.notify_one();
}

}  // namespace qmr::shell
