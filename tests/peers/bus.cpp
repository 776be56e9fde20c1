/*
 * Gives test peers a well-known bus name and a private GLib main loop thread. own_name asks the
 * bus daemon synchronously, and PeerThread runs its own context's loop on a thread until stop
 * quits it from inside and joins.
 */
#include "peers/bus.hpp"

namespace qmr::test_peers {

bool own_name(GDBusConnection* connection, const char* name) {
    constexpr guint32 kDoNotQueue = 0x4;
    constexpr guint32 kPrimaryOwner = 1;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // If the call fails, reply is null and code stays 0, so the result is false.
    guint32 code = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &code);
        g_variant_unref(reply);
    }
    return code == kPrimaryOwner;
}

PeerThread::PeerThread()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

PeerThread::~PeerThread() {
    // The thread is joined before the loop and context are released, so nothing still runs on them
    // when they are unreferenced.
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void PeerThread::start() {
    thread_ = std::thread([this] {
        ThreadDefault here(context_);
        g_main_loop_run(loop_);
    });
}

void PeerThread::stop() {
    if (!thread_.joinable()) return;
    // Quitting is queued on the loop's own context rather than called directly, so it still works
    // when the thread has not yet entered g_main_loop_run.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
}

}  // namespace qmr::test_peers
