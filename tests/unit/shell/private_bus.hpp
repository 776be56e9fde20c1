#pragma once
// A private session bus for the shell's unit tests that need one.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qmr::test {

// One private session bus for the whole process: GLib keeps one shared session connection per
// process, so every test must find the same bus.
class PrivateBus : public ::testing::Environment {
  public:
    static const std::string& address() {
        static PrivateBus* bus = [] {
            auto* b = new PrivateBus();
            ::testing::AddGlobalTestEnvironment(b);
            b->start();
            return b;
        }();
        return bus->address_;
    }

    void TearDown() override {
        if (pid_ <= 0) return;
        // The shared connection would otherwise end the process when the bus goes away.
        if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(shared, FALSE);
            g_object_unref(shared);
        }
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

  private:
    void start() {
        const gchar* argv[] = {"dbus-daemon", "--session",         "--nofork",
                               "--nopidfile", "--print-address=1", nullptr};
        gint out = -1;
        GError* error = nullptr;
        ASSERT_TRUE(
            g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                     nullptr, nullptr, &pid_, nullptr, &out, nullptr, &error))
            << (error ? error->message : "");
        std::string line;
        char c = 0;
        while (read(out, &c, 1) == 1 && c != '\n') line += c;
        close(out);
        address_ = line;
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

    GPid pid_ = 0;
    std::string address_;
};

}  // namespace qmr::test
