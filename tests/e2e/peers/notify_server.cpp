// A stand-in notification server: owns org.freedesktop.Notifications on the session bus and
// prints the arguments of every Notify call as one line of GVariant text:
//   notify ('app', uint32 0, 'icon', 'summary', 'body', @as [], {...}, -1)
// "serving" is printed once the name is owned. With --never-answer it takes every call and
// answers none, as a hung server does.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>

#include "peers/notifications.hpp"

int main(int argc, char** argv) {
    const bool answers = !(argc > 1 && std::strcmp(argv[1], "--never-answer") == 0);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    qmr::test_peers::FakeNotifications server(
        bus,
        [](GVariant* parameters) {
            gchar* text = g_variant_print(parameters, TRUE);
            std::printf("notify %s\n", text);
            std::fflush(stdout);
            g_free(text);
        },
        answers);
    if (!server.own_name()) {
        std::fprintf(stderr, "could not own the notification name\n");
        return 1;
    }
    std::printf("serving\n");
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
}
