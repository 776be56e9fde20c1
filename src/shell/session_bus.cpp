#include "shell/session_bus.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>

namespace qmr::shell::detail {

// Shared by the waiting thread and the connecting one, which may outlive the wait: whatever the
// connecting thread makes after a missed deadline goes with the last owner.
struct SessionBusAttempt::Shared {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::string error;  // empty when the bus answered
    GObjectPtr<GDBusConnection> connection;
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + kSessionBusTimeout;
};

namespace {

using Shared = SessionBusAttempt::Shared;

gpointer connect_once(gpointer data) noexcept {
    std::unique_ptr<std::shared_ptr<Shared>> owned(static_cast<std::shared_ptr<Shared>*>(data));
    Shared& attempt = **owned;
    GErrorPtr error;
    GCharPtr address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, attempt.cancellable.get(), out(error)));
    GObjectPtr<GDBusConnection> connection;
    if (address)
        connection.reset(g_dbus_connection_new_for_address_sync(
            address.get(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, attempt.cancellable.get(), out(error)));
    // One call of the bus's own, as a bus that welcomes a client may still answer nothing else.
    GVariantPtr answer;
    if (connection) {
        answer.reset(g_dbus_connection_call_sync(
            connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
            -1, attempt.cancellable.get(), out(error)));
    }
    {
        std::lock_guard guard(attempt.lock);
        attempt.done = true;
        if (answer)
            attempt.connection = std::move(connection);
        else
            attempt.error = session_bus_error_text(error.get());
    }
    attempt.ended.notify_all();
    return nullptr;
}

std::string timed_out_text() {
    return "the session bus did not answer within " + std::to_string(kSessionBusTimeout.count()) +
           " seconds";
}

}  // namespace

std::string session_bus_error_text(const GError* error) {
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return timed_out_text();
    return error ? error->message : "the session bus cannot be reached";
}

Result<SessionBusAttempt> SessionBusAttempt::start() {
    // The connection is made on a thread of its own, since the bus's answer to Hello cannot be
    // cancelled: the wait ends at the deadline in any case, and the start with it.
    auto shared = std::make_shared<Shared>();
    GErrorPtr error;
    auto* share = new std::shared_ptr<Shared>(shared);
    GThread* thread = g_thread_try_new("session-bus", connect_once, share, out(error));
    if (!thread) {
        delete share;
        return fail("unable to start a thread: " +
                    std::string(error ? error->message : "unknown error"));
    }
    g_thread_unref(thread);  // detached: after a missed deadline it ends on its own, or never
    return SessionBusAttempt(std::move(shared));
}

Result<GObjectPtr<GDBusConnection>> SessionBusAttempt::wait() {
    Shared& attempt = *shared_;
    std::unique_lock guard(attempt.lock);
    if (!attempt.ended.wait_until(guard, attempt.deadline, [&] { return attempt.done; })) {
        guard.unlock();
        g_cancellable_cancel(attempt.cancellable.get());
        return fail(timed_out_text());
    }
    if (!attempt.connection) return fail(attempt.error);
    return std::move(attempt.connection);
}

Result<GObjectPtr<GDBusConnection>> reach_session_bus() {
    auto attempt = SessionBusAttempt::start();
    if (!attempt) return fail(std::move(attempt.error()));
    return attempt->wait();
}

}  // namespace qmr::shell::detail
