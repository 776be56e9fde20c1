#pragma once
// A small pool of worker threads for detached tasks. Tasks never touch GTK directly.
#include <functional>
#include <memory>

namespace qmr::shell {

class TaskRuntime {
  public:
    // Throws std::system_error when a worker thread cannot be started.
    explicit TaskRuntime(unsigned threads);
    ~TaskRuntime();
    void spawn(std::function<void()> task);
    // Runs what is queued, including what running tasks spawn meanwhile, then joins the
    // workers. Not from a task.
    void join();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qmr::shell
