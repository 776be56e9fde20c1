// A stand-in notification server: owns org.freedesktop.Notifications on the session bus and
// prints the arguments of every Notify call as one line of GVariant text:
//   notify ('app', uint32 0, 'icon', 'summary', 'body', @as [], {...}, -1)
// "serving" is printed once the name is owned.
#include <gio/gio.h>

#include <cstdio>

namespace {

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    gchar* text = g_variant_print(parameters, TRUE);
    std::printf("notify %s\n", text);
    std::fflush(stdout);
    g_free(text);
    static guint32 next_id = 0;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++next_id));
}

}  // namespace

int main() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                      &vtable, nullptr, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 0x4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 code = 0;
    if (reply) g_variant_get(reply, "(u)", &code);
    if (code != 1) {
        std::fprintf(stderr, "could not own the notification name\n");
        return 1;
    }
    g_variant_unref(reply);
    std::printf("serving\n");
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
}
