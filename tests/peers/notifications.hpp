#pragma once
// A stand-in notification server: org.freedesktop.Notifications with its Notify method, served
// at /org/freedesktop/Notifications on a connection.
#include <gio/gio.h>

#include <functional>
#include <vector>

namespace qmr::test_peers {

class FakeNotifications {
  public:
    // Exports the object on the connection; calls are served in the thread-default context of
    // the constructing thread. on_notify gets each call's arguments, (susssasa{sv}i); the answer
    // is the next id, counting from 1, or none ever when `answers` is false (a hung server).
    FakeNotifications(GDBusConnection* connection, std::function<void(GVariant*)> on_notify,
                      bool answers = true);
    ~FakeNotifications();
    FakeNotifications(const FakeNotifications&) = delete;
    FakeNotifications& operator=(const FakeNotifications&) = delete;

    // Takes org.freedesktop.Notifications; false when another connection has it.
    bool own_name();

  private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

    GDBusConnection* connection_;
    GDBusNodeInfo* node_;
    guint registration_ = 0;
    std::function<void(GVariant*)> on_notify_;
    guint32 last_id_ = 0;  // the serving thread's only
    bool answers_;
    std::vector<GDBusMethodInvocation*> unanswered_;  // the serving thread's only
};

}  // namespace qmr::test_peers
