/* The floor for a forwarded later launch: initialise GTK (open the display), make one D-Bus
 * call (the single-instance hand-over, with this program's arguments and working directory) and
 * exit 0. Usage: qmr_gdbus_floor BUS_NAME OBJECT_PATH [ARGS...] */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const char* name = argv[1];
    const char* path = argv[2];
    gtk_init(&argc, &argv);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
    if (!bus) return 1;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    for (int i = 0; i < argc; ++i) g_variant_builder_add(&args, "s", argv[i]);
    char* cwd = getcwd(NULL, 0);
    GVariant* reply =
        g_dbus_connection_call_sync(bus, name, path, "org.SingleInstance.DBus", "ExecuteCallback",
                                    g_variant_new("(ass)", &args, cwd ? cwd : ""), NULL,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, NULL, NULL);
    if (reply) g_variant_unref(reply);
    free(cwd);
    return 0;
}
