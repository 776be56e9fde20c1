#pragma once
// What a fake peer needs around its objects: a well-known name, and a main loop of its own when
// it shares a process with the code under test.
#include <gio/gio.h>

#include <thread>

namespace qmr::test_peers {

// Asks the bus for the name without queueing; true once this connection is its primary owner.
bool own_name(GDBusConnection* connection, const char* name);

// A GLib main loop on a thread of its own, with a context of its own. Objects exported while
// the context is the thread-default (ThreadDefault) are served on that thread once it starts.
class PeerThread {
  public:
    PeerThread();
    ~PeerThread();
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;

    GMainContext* context() const { return context_; }
    void start();
    // Quits the loop from inside it (it may not have been entered yet) and joins the thread.
    void stop();

  private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

// Makes a context the calling thread's default for the scope, as GIO reads it when an object
// is exported or a call is made.
class ThreadDefault {
  public:
    explicit ThreadDefault(GMainContext* context) : context_(context) {
        g_main_context_push_thread_default(context_);
    }
    ~ThreadDefault() { g_main_context_pop_thread_default(context_); }
    ThreadDefault(const ThreadDefault&) = delete;
    ThreadDefault& operator=(const ThreadDefault&) = delete;

  private:
    GMainContext* context_;
};

}  // namespace qmr::test_peers
