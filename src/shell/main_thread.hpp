#pragma once
// The main thread: the one that built the application and runs its event loop. GTK and WebKit
// objects live there only. Everything else reaches it through MainThread's one hop: run at once
// when already there, else posted to the default main context, where posted functions run in
// the order of posting. Nothing here blocks waiting for the main thread.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/result.hpp"

typedef struct _GMainLoop GMainLoop;

namespace qmr::shell {

// Proof that the caller runs on the main thread. Only MainThread makes one, so a function that
// takes it can be called from the main thread only.
class OnMain {
  private:
    OnMain() = default;
    friend class MainThread;
};

// Why work for the main thread was not taken: nothing posted runs any more.
inline constexpr std::string_view kLoopEnded = "the event loop has ended";

// Hears, on the main thread, what posted work threw (its what(), or a word for anything else).
using OnThrow = std::function<void(OnMain, const std::string& what)>;

class MainThread {
  public:
    // Records the calling thread as the main thread; false records none (an application without
    // a display or loop): then nothing can be posted and the loop counts as ended.
    explicit MainThread(bool this_thread_is_main);
    ~MainThread();
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;

    // Any thread. Whether the calling thread is the main thread: the one definition.
    bool is_current() const { return thread_ == std::this_thread::get_id(); }
    // The proof, when the calling thread is the main thread.
    std::optional<OnMain> here() const;
    // For code that only ever runs on the main thread (GTK and WebKit signal handlers, the
    // loop's owner): the proof, checked.
    OnMain assert_here() const;

    // Any thread: the one hop. Runs fn at once on the main thread, else posts it (in order).
    // Fails with kLoopEnded when fn will not run because the loop has ended. Run at once, what
    // fn throws is the error; posted, nobody is there to hear it, so it is written to standard
    // error with what it was, and handed to on_throw for a caller that waits for fn's outcome.
    [[nodiscard]] Result<void> run_or_post(std::function<void(OnMain)> fn, OnThrow on_throw = {});
    // Any thread. Posts fn even from the main thread: it runs on a later turn, after what was
    // posted before it. Fails with kLoopEnded once the loop has ended; what fn throws goes as
    // for run_or_post's posted work.
    [[nodiscard]] Result<void> post(std::function<void(OnMain)> fn, OnThrow on_throw = {});

    // Ends the event loop with this status (the first request decides it); the loop's owner
    // then exits. Before the loop exists or after it has ended, the process exits at once.
    void request_exit(OnMain, int status);
    // Any thread. The loop is ending or has ended: windows then go without events.
    bool shutting_down() const { return shutting_down_.load(); }

    // Runs the event loop: first_turn runs in its first turn, ahead of anything posted
    // meanwhile. Returns the exit status once the loop has ended.
    int run(OnMain, std::function<void(OnMain)> first_turn);

  private:
    static int run_posted(void* data) noexcept;  // a GSourceFunc
    static void free_posted(void* data) noexcept;
    void attach(std::function<void(OnMain)> fn, OnThrow on_throw, int priority);

    const std::thread::id thread_;
    GMainLoop* loop_ = nullptr;  // main thread only
    std::atomic<bool> ended_;    // no further posted work will run
    std::atomic<bool> shutting_down_{false};
    std::atomic<int> status_{0};
};

// Cleans up what must not outlive the process and exits with the status at once, whatever other
// threads are doing.
[[noreturn]] void exit_process(int status);

// Owns one reference to a main-thread object from any thread: the reference is released on the
// main thread (at once there, else posted). Once the loop has ended nothing runs there any
// more; the reference is then left to the ending process. Release is the releasing call's type.
template <class T, class Release>
class MainOwned {
  public:
    MainOwned(std::shared_ptr<MainThread> main, T* adopted)
        : main_(std::move(main)), object_(adopted) {}
    ~MainOwned() {
        if (object_) (void)main_->run_or_post([object = object_](OnMain) { Release{}(object); });
    }
    MainOwned(const MainOwned&) = delete;
    MainOwned& operator=(const MainOwned&) = delete;

    T* get(OnMain) const { return object_; }

  private:
    std::shared_ptr<MainThread> main_;
    T* object_;
};

}  // namespace qmr::shell
