// The services that speak on the session bus: single instance and notifications. Every test
// runs against a private dbus-daemon started for this process.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/bus.hpp"
#include "peers/notifications.hpp"
#include "private_bus.hpp"
#include "shell/core.hpp"
#include "shell/services/services.hpp"
#include "shell/session_bus.hpp"
#include "shell/tasks.hpp"

using namespace qmr::shell;
using namespace qmr::shell::services;
using qmr::test::PrivateBus;
namespace test_peers = qmr::test_peers;

namespace {

// Opens a separate client connection to the private bus, not the shared session connection, so the
// client gets a unique name of its own. On failure the test is marked failed and null is returned;
// the caller owns the reference it gets.
GDBusConnection* connect_client() {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        PrivateBus::address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_TRUE(connection) << (error ? error->message : "");
    g_clear_error(&error);
    return connection;
}

// A call's outcome: the reply, or the D-Bus error name.
struct CallOutcome {
    GVariant* reply = nullptr;
    std::string error_name;
    ~CallOutcome() {
        if (reply) g_variant_unref(reply);
    }
};

// Waits up to 10 seconds for the reply. On failure it keeps the remote D-Bus error name when the
// error carries one, so tests can compare names such as org.freedesktop.DBus.Error.InvalidArgs,
// and otherwise falls back to the local message, as on a time-out.
void call(GDBusConnection* connection, const char* destination, const char* path,
          const char* interface, const char* method, GVariant* parameters, CallOutcome& out) {
    GError* error = nullptr;
    out.reply =
        g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error) {
        gchar* name = g_dbus_error_get_remote_error(error);
        out.error_name = name ? name : error->message;
        g_free(name);
        g_error_free(error);
    }
}

// The two task threads matter: the hung-server test spawns exactly that many tasks to show that no
// worker is held.
std::shared_ptr<AppCore> make_core(const std::string& identifier) {
    CoreParts parts;
    parts.context.configuration.app_identifier = identifier;
    parts.context.configuration.product_name = "QMR";
    parts.context.package_identity.product_name = "QMR";
    parts.task_threads = 2;
    return AppCore::create(std::move(parts));
}

// --- single instance ------------------------------------------------------------------------

struct Forwarded {
    std::vector<std::string> argv;
    std::string cwd;
    std::thread::id thread;
};

class SingleInstanceTest : public ::testing::Test {
  protected:
    // The callback runs on the bus connection's thread, so it records under mutex_ and wakes cv_.
    // It also checks that the AppHandle it is given maps back to this fixture's core.
    void SetUp() override {
        PrivateBus::address();
        client_ = connect_client();
        core_ = make_core("com.example.qmr-test");
        service_ = std::make_unique<SingleInstance>(
            [this](AppHandle& app, std::vector<std::string> argv, std::string cwd) {
                EXPECT_EQ(AppCore::of(app), core_);
                std::lock_guard lock(mutex_);
                calls_.push_back({std::move(argv), std::move(cwd), std::this_thread::get_id()});
                cv_.notify_all();
            });
        AppHandle app(core_);
        auto started = service_->initialise(app);
        ASSERT_TRUE(started) << started.error();
        // A subclass returning false leaves setup unfinished, so launches that arrive meanwhile
        // must wait for finish_setup(), which proves it runs on the main thread through
        // assert_here().
        if (setup_runs_at_once()) finish_setup();
    }
    // Whether the application's setup step has run by the time the first call comes.
    virtual bool setup_runs_at_once() const { return true; }
    // What the application does on the main thread once its setup step has run.
    void finish_setup() { core_->setup_done(core_->main().assert_here()); }
    // The service is destroyed while the client connection still exists; client_ may be null if
    // connecting failed.
    void TearDown() override {
        service_.reset();
        if (client_) g_object_unref(client_);
    }

    void execute(GVariant* parameters, CallOutcome& out) {
        call(client_, kName, kPath, "org.SingleInstance.DBus", "ExecuteCallback", parameters, out);
    }
    std::size_t call_count() {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

    // Both follow from the identifier "com.example.qmr-test": the name appends ".SingleInstance",
    // and the path turns dots into slashes and '-' into '_', since an object path element may not
    // contain '-'.
    static constexpr const char* kName = "com.example.qmr-test.SingleInstance";
    static constexpr const char* kPath = "/com/example/qmr_test/SingleInstance";
    GDBusConnection* client_ = nullptr;
    std::shared_ptr<AppCore> core_;
    std::unique_ptr<SingleInstance> service_;
    // Guards calls_, which the bus thread appends to while the test thread reads it.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Forwarded> calls_;
};

// The argument list goes as a string array and the working directory as a string. The reply must
// be the empty tuple, and the callback must have run on a thread other than the test's.
TEST_F(SingleInstanceTest, ForwardedLaunchReachesTheCallbackOffTheMainThread) {
    const gchar* argv[] = {"/usr/bin/qmr-desktop", "qmr://open?path=%2Fchat", "--x", nullptr};
    CallOutcome out;
    execute(g_variant_new("(^ass)", argv, "/home/user/dir"), out);
    ASSERT_EQ(out.error_name, "");
    ASSERT_TRUE(g_variant_is_of_type(out.reply, G_VARIANT_TYPE_UNIT));
    ASSERT_EQ(call_count(), 1u);  // the reply comes after the callback
    EXPECT_EQ(calls_[0].argv,
              (std::vector<std::string>{"/usr/bin/qmr-desktop", "qmr://open?path=%2Fchat", "--x"}));
    EXPECT_EQ(calls_[0].cwd, "/home/user/dir");
    EXPECT_NE(calls_[0].thread, std::this_thread::get_id());

    // An empty command line and working directory pass as they are.
    const gchar* none[] = {nullptr};
    CallOutcome second;
    execute(g_variant_new("(^ass)", none, ""), second);
    ASSERT_EQ(second.error_name, "");
    ASSERT_EQ(call_count(), 2u);
    EXPECT_TRUE(calls_[1].argv.empty());
    EXPECT_EQ(calls_[1].cwd, "");
    EXPECT_EQ(calls_[1].thread, calls_[0].thread) << "one thread of the bus connection";
}

class SingleInstanceBeforeSetupTest : public SingleInstanceTest {
  protected:
    bool setup_runs_at_once() const override { return false; }
};

// Completion record for an asynchronous call. The error is discarded, so a failed call leaves
// reply null with done set, which the later reply check catches.
struct PendingCall {
    GVariant* reply = nullptr;
    bool done = false;
    ~PendingCall() {
        if (reply) g_variant_unref(reply);
    }
    static void finish(GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<PendingCall*>(data);
        call->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        call->done = true;
    }
};

// A fresh context is pushed as this thread's default, so the asynchronous replies are dispatched
// there and spin iterates only that context. Each pass handles ready events without blocking and
// sleeps 1 ms when none is ready, until the condition holds or the limit passes.
TEST_F(SingleInstanceBeforeSetupTest, LaunchesForwardedBeforeSetupWaitForItInOrder) {
    // The replies come to this thread's own context.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto spin = [&](auto until, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!until() && std::chrono::steady_clock::now() < deadline)
            if (!g_main_context_iteration(context, FALSE))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };

    // Two later launches, in this order, while the application is still setting up.
    PendingCall first, second;
    const gchar* a[] = {"/usr/bin/qmr-desktop", "qmr://open?path=%2Fa", nullptr};
    const gchar* b[] = {"/usr/bin/qmr-desktop", "qmr://open?path=%2Fb", nullptr};
    // Both calls are sent on one connection before anything is iterated, so they reach the service
    // as a, then b.
    for (auto [argv, call] : {std::pair{a, &first}, std::pair{b, &second}})
        g_dbus_connection_call(client_, kName, kPath, "org.SingleInstance.DBus", "ExecuteCallback",
                               g_variant_new("(^ass)", argv, "/"), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               10000, nullptr, &PendingCall::finish, call);
    // For 300 ms neither call may finish, since the service holds both until setup has run.
    spin([&] { return first.done || second.done; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(first.done || second.done) << "answered before setup";
    EXPECT_EQ(call_count(), 0u);

    // Setup has run: both are handed on, in the order they came, and answered.
    finish_setup();
    // After setup, both replies must come within 10 seconds, and the callbacks must have seen a
    // before b.
    spin([&] { return first.done && second.done; }, std::chrono::seconds(10));
    ASSERT_TRUE(first.reply && second.reply);
    ASSERT_EQ(call_count(), 2u);
    EXPECT_EQ(calls_[0].argv[1], "qmr://open?path=%2Fa");
    EXPECT_EQ(calls_[1].argv[1], "qmr://open?path=%2Fb");
    EXPECT_NE(calls_[0].thread, std::this_thread::get_id());

    // From now on a launch goes straight through.
    CallOutcome later;
    // Once setup has run, a synchronous call is answered directly, and the callback count reaches
    // three.
    execute(g_variant_new("(^ass)", a, "/"), later);
    EXPECT_EQ(later.error_name, "");
    EXPECT_EQ(call_count(), 3u);

    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

// Each malformed call has a wrong signature or an unknown method: a lone string, the array without
// a directory, the two in reverse order, an extra string, no parameters at all, and a method the
// interface lacks. Each must be refused with its named error and reach no callback.
TEST_F(SingleInstanceTest, MalformedCallsAreRefusedAndChangeNothing) {
    struct Case {
        const char* method;
        GVariant* parameters;
        const char* error;
    };
    const gchar* argv[] = {"a", nullptr};
    const Case cases[] = {
        {"ExecuteCallback", g_variant_new("(s)", "a"), "org.freedesktop.DBus.Error.InvalidArgs"},
        {"ExecuteCallback", g_variant_new("(^as)", argv), "org.freedesktop.DBus.Error.InvalidArgs"},
        {"ExecuteCallback", g_variant_new("(sas)", "x", nullptr),
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"ExecuteCallback", g_variant_new("(^asss)", argv, "/", "/"),
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"ExecuteCallback", nullptr, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"Execute", g_variant_new("(^ass)", argv, "/"), "org.freedesktop.DBus.Error.UnknownMethod"},
    };
    for (const auto& c : cases) {
        CallOutcome out;
        call(client_, kName, kPath, "org.SingleInstance.DBus", c.method, c.parameters, out);
        EXPECT_EQ(out.error_name, c.error);
    }
    EXPECT_EQ(call_count(), 0u);

    // The instance keeps serving.
    CallOutcome after;
    execute(g_variant_new("(^ass)", argv, "/"), after);
    EXPECT_EQ(after.error_name, "");
    EXPECT_EQ(call_count(), 1u);
}

TEST_F(SingleInstanceTest, NameIsHeldWithoutQueueOrReplacement) {
    // Another client asking to replace the owner is told the name exists.
    CallOutcome out;
    call(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
         "RequestName", g_variant_new("(su)", kName, 0x2u | 0x4u /* replace, do not queue */), out);
    ASSERT_EQ(out.error_name, "");
    guint32 code = 0;
    g_variant_get(out.reply, "(u)", &code);
    EXPECT_EQ(code, 3u);  // exists: the owner did not allow replacement

    // GetNameOwner then shows the name still belongs to a connection other than the client's, so
    // the refused request moved nothing.
    CallOutcome owner;
    call(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
         "GetNameOwner", g_variant_new("(s)", kName), owner);
    ASSERT_EQ(owner.error_name, "");
    const gchar* unique = nullptr;
    g_variant_get(owner.reply, "(&s)", &unique);
    EXPECT_STRNE(unique, g_dbus_connection_get_unique_name(client_));
}

// Two unreachable buses. A socket path where nothing exists fails at once. A listening socket that
// is never accepted from lets the connection be made, but no answer to the handshake ever comes,
// so only the service's 5-second deadline ends the wait.
TEST(SingleInstanceWithoutBus, FailsWithTheBusErrorWithoutWaitingForever) {
    PrivateBus::address();
    // A bus address with nobody behind it, and a socket that accepts but never speaks.
    char dir_pattern[] = "/tmp/qmr-nobus-XXXXXX";
    const std::string dir = mkdtemp(dir_pattern);
    const std::string silent = dir + "/silent";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", silent.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // With a backlog, the kernel completes connections without accept(), so a client connects and
    // then waits for bytes that never arrive.
    ASSERT_EQ(listen(listener, 4), 0);

    // The service reaches the bus through DBUS_SESSION_BUS_ADDRESS, so each case sets it, and the
    // earlier value is put back at the end for the tests that follow.
    const std::string old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    struct Case {
        std::string bus;
        std::string error;  // what the failure says
    };
    const Case cases[] = {
        {"unix:path=" + dir + "/nobody", "No such file or directory"},
        {"unix:path=" + silent, "the session bus did not answer within 5 seconds"},
    };
    for (const auto& [bus, error] : cases) {
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        auto core = make_core("com.example.nobus");
        bool called = false;
        SingleInstance service(
            [&](AppHandle&, std::vector<std::string>, std::string) { called = true; });
        AppHandle app(core);
        const auto started = std::chrono::steady_clock::now();
        auto initialised = service.initialise(app);
        // Bounded by the service's own deadline, not by the test's time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << bus;
        ASSERT_FALSE(initialised) << bus;
        // The error text must contain the expected phrase, and the launch callback must not have
        // run.
        EXPECT_NE(initialised.error().find(error), std::string::npos) << initialised.error();
        EXPECT_FALSE(called);
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", old.c_str(), 1);
    close(listener);
    unlink(silent.c_str());
    rmdir(dir.c_str());
}

// Start-up's one handshake: the service owns its name on the connection the session-bus check
// made, and the application keeps none of its own afterwards.
TEST(SingleInstanceConnection, OwnsTheNameOnTheConnectionStartUpMade) {
    // reach_session_bus makes the connection start-up would make, and the connection is moved into
    // the core. After initialise, take_session_bus returns nothing, so the service took it over,
    // and the name's owner must carry that connection's unique name.
    PrivateBus::address();
    auto made = qmr::shell::detail::reach_session_bus();
    ASSERT_TRUE(made) << made.error();
    const std::string unique = g_dbus_connection_get_unique_name(made->get());
    CoreParts parts;
    parts.context.configuration.app_identifier = "com.example.onebus";
    parts.session_bus = std::move(*made);
    auto core = AppCore::create(std::move(parts));
    SingleInstance service([](AppHandle&, std::vector<std::string>, std::string) {});
    AppHandle app(core);
    ASSERT_TRUE(service.initialise(app));
    EXPECT_FALSE(core->take_session_bus(core->main().assert_here())) << "taken by the service";

    GDBusConnection* client = connect_client();
    CallOutcome owner;
    call(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
         "GetNameOwner", g_variant_new("(s)", "com.example.onebus.SingleInstance"), owner);
    ASSERT_TRUE(owner.reply) << owner.error_name;
    const gchar* name = nullptr;
    g_variant_get(owner.reply, "(&s)", &name);
    EXPECT_EQ(name, unique);
    g_object_unref(client);
}

// An identifier with spaces cannot form a bus name, so initialise fails instead of requesting one.
TEST(SingleInstanceName, InvalidIdentifierIsAnError) {
    PrivateBus::address();
    auto core = make_core("not a bus name");
    SingleInstance service([](AppHandle&, std::vector<std::string>, std::string) {});
    AppHandle app(core);
    EXPECT_FALSE(service.initialise(app));
}

// --- notifications --------------------------------------------------------------------------

// Owns org.freedesktop.Notifications on its own connection and thread and records each Notify.
class FakeNotificationServer {
  public:
    // With `answers` false it takes every call and answers none, as a hung server does.
    explicit FakeNotificationServer(bool answers = true) : connection_(connect_client()) {
        {
            // The peer thread's context is the thread default while the server is built, so its
            // handlers are dispatched on that thread. The thread starts only after own_name, so
            // the name is held before any call can be served.
            test_peers::ThreadDefault serve_there(thread_.context());
            server_.emplace(
                connection_,
                [this](GVariant* parameters) {
                    {
                        std::lock_guard lock(mutex_);
                        // Each Notify's parameters get a reference of their own, kept in calls_
                        // until the destructor drops it.
                        calls_.push_back(g_variant_ref(parameters));
                    }
                    cv_.notify_all();
                },
                answers);
        }
        EXPECT_TRUE(server_->own_name());
        thread_.start();
    }
    // The thread stops first, so no handler can run while the server and the connection are torn
    // down.
    ~FakeNotificationServer() {
        thread_.stop();
        server_.reset();
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        for (auto* v : calls_) g_variant_unref(v);
    }

    // The next recorded call's arguments, waiting for it to arrive.
    GVariant* next() {
        // Waits up to 20 seconds and returns null on time-out. taken_ advances so each call is
        // returned once, and the server keeps ownership, so a caller must not unref the result.
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(20), [this] { return taken_ < calls_.size(); });
        return taken_ < calls_.size() ? calls_[taken_++] : nullptr;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

  private:
    test_peers::PeerThread thread_;
    GDBusConnection* connection_ = nullptr;
    std::optional<test_peers::FakeNotifications> server_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<GVariant*> calls_;
    std::size_t taken_ = 0;
};

// Shows the request and runs this thread's default main context, where the outcome comes,
// until it has come.
qmr::Result<void> show_and_wait(const Notifications& service, NotificationRequest request) {
    // The callback captures outcome by reference, which holds only because the loop blocks in
    // g_main_context_iteration until the callback has run.
    std::optional<qmr::Result<void>> outcome;
    service.show(std::move(request), [&](qmr::Result<void> shown) { outcome = std::move(shown); });
    while (!outcome) g_main_context_iteration(nullptr, TRUE);
    return *outcome;
}

TEST(NotificationsTest, SendsExactlyTheNotifyArguments) {
    PrivateBus::address();
    FakeNotificationServer server;
    auto core = make_core("com.example.notify");
    Notifications service;
    AppHandle app(core);
    ASSERT_TRUE(service.initialise(app));

    // The expected app name is the base name of the running executable, read through
    // /proc/self/exe.
    gchar* link = g_file_read_link("/proc/self/exe", nullptr);
    gchar* name = g_path_get_basename(link);
    const std::string app_name = name;
    g_free(name);
    g_free(link);

    struct Case {
        NotificationRequest request;
        std::string expected;  // GVariant text of the arguments
    };
    // Notify takes app_name, replaces_id, app_icon, summary, body, actions, hints and
    // expire_timeout, in that order. So the executable's name appears as both name and icon, with
    // no actions and the default timeout of -1.
    const auto args = [&](const std::string& summary, const std::string& body,
                          const std::string& hints) {
        return "('" + app_name + "', uint32 0, '" + app_name + "', '" + summary + "', '" + body +
               "', @as [], " + hints + ", -1)";
    };
    // In the first case the sound becomes a sound-name hint. In the second the hints are empty,
    // and the newline shows escaped in GVariant text. In the third every field is absent, so the
    // summary falls back to the product name "QMR" and the body is empty.
    const Case cases[] = {
        {{"Hello", "World", "default", false, std::nullopt},
         args("Hello", "World", "{'sound-name': <'default'>}")},
        {{"Quiet", "Body\nline two", std::nullopt, true,
          std::pair<std::string, nlohmann::json>{"path", "/inbox?tab=2"}},
         args("Quiet", "Body\\nline two", "@a{sv} {}")},
        {{std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
         args("QMR", "", "@a{sv} {}")},
    };
    for (const auto& c : cases) {
        const auto shown = show_and_wait(service, c.request);
        ASSERT_TRUE(shown) << shown.error();
        GVariant* got = server.next();
        ASSERT_TRUE(got);
        // The expected text is parsed into a variant and compared structurally, so layout in the
        // text does not matter; the printed form of what arrived is only for the failure message.
        GVariant* expected =
            g_variant_parse(nullptr, c.expected.c_str(), nullptr, nullptr, nullptr);
        ASSERT_TRUE(expected) << c.expected;
        gchar* text = g_variant_print(got, TRUE);
        EXPECT_TRUE(g_variant_equal(got, expected)) << text << "\nexpected " << c.expected;
        g_free(text);
        g_variant_unref(expected);
    }
    EXPECT_EQ(server.count(), 3u) << "one Notify per show";
}

// A server that takes calls and never answers holds no thread of the application: tasks still
// run while ten notifications wait, and each notification fails at its deadline with the reason.
TEST(NotificationsTest, AServerThatNeverAnswersHoldsNothingAndFailsInTime) {
    PrivateBus::address();
    FakeNotificationServer server(/*answers=*/false);
    auto core = make_core("com.example.notify-hung");
    Notifications service;
    AppHandle app(core);
    ASSERT_TRUE(service.initialise(app));

    // Ten notifications are shown at once, and each records its outcome in its own slot.
    std::vector<std::optional<qmr::Result<void>>> outcomes(10);
    for (auto& outcome : outcomes)
        service.show({"Hello", "World", "default", false, std::nullopt},
                     [&outcome](qmr::Result<void> shown) { outcome = std::move(shown); });
    // The calls go out from this thread's default main context.
    for (int i = 0; i < 3000 && server.count() < outcomes.size(); ++i) {
        // Pending work on the default context is drained without blocking, followed by a 10 ms
        // pause, for up to 3000 rounds, until the server has recorded all ten calls.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server.count(), outcomes.size());

    // Every worker is free: as many tasks as there are workers all run while the calls wait.
    std::mutex lock;
    std::condition_variable ran;
    unsigned count = 0;
    // Two tasks, matching the two task threads make_core asks for. If a waiting notification held
    // a worker, count could not reach 2 within 30 seconds.
    for (int i = 0; i < 2; ++i)
        app.spawn([&] {
            std::lock_guard guard(lock);
            ++count;
            ran.notify_all();
        });
    {
        std::unique_lock guard(lock);
        EXPECT_TRUE(ran.wait_for(guard, std::chrono::seconds(30), [&] { return count == 2; }));
    }
    // No outcome may have arrived while the tasks ran, which shows the calls were still pending.
    for (const auto& outcome : outcomes) EXPECT_FALSE(outcome.has_value()) << "answered early";

    // The default context is then iterated, blocking, until each outcome has come, and each must
    // be a failure carrying the deadline's text.
    const auto all_in = [&] {
        for (const auto& outcome : outcomes)
            if (!outcome) return false;
        return true;
    };
    while (!all_in()) g_main_context_iteration(nullptr, TRUE);
    for (const auto& outcome : outcomes) {
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error(), "the notification server did not answer within 5 seconds");
    }
}

}  // namespace
