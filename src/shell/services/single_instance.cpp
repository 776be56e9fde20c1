#include <gio/gio.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/core.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/services/detail.hpp"
#include "shell/services/services.hpp"
#include "shell/session_bus.hpp"

namespace qmr::shell::services {
namespace {

constexpr const char* kInterface = "org.SingleInstance.DBus";
constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='org.SingleInstance.DBus'>"
    "    <method name='ExecuteCallback'>"
    "      <arg name='argv' type='as' direction='in'/>"
    "      <arg name='cwd' type='s' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

// RequestName flags and replies of the bus daemon.
constexpr guint32 kDoNotQueue = 0x4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kExists = 3;

constexpr int kForwardTimeoutMs = 10000;

// Cancels a GCancellable when a deadline passes, so no blocking bus call can hang start-up.
class Deadline {
  public:
    explicit Deadline(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new()), thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; }))
                  g_cancellable_cancel(cancellable_.get());
          }) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    GCancellable* cancellable() const { return cancellable_.get(); }

  private:
    GObjectPtr<GCancellable> cancellable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

std::string error_text(const GErrorPtr& error) {
    return shell::detail::session_bus_error_text(error.get());
}

struct Launch {
    std::vector<std::string> argv;
    std::string cwd;
};

// A forwarded launch's texts, or nothing when one of them is not UTF-8.
std::optional<Launch> read_launch(GVariant* parameters) {
    GVariantIter* iter = nullptr;
    const gchar* cwd = nullptr;
    g_variant_get(parameters, "(as&s)", &iter, &cwd);
    GVariantIterPtr args(iter);
    if (!g_utf8_validate(cwd, -1, nullptr)) return std::nullopt;
    Launch launch{{}, cwd};
    const gchar* arg = nullptr;
    while (g_variant_iter_next(args.get(), "&s", &arg)) {
        if (!g_utf8_validate(arg, -1, nullptr)) return std::nullopt;
        launch.argv.emplace_back(arg);
    }
    return launch;
}

}  // namespace

struct SingleInstance::Impl {
    Callback callback;
    std::weak_ptr<AppCore> core;
    GMainContextPtr context;  // the bus connection's own thread iterates it
    GMainLoopPtr loop;
    GObjectPtr<GDBusConnection> connection;
    GDBusNodeInfoPtr node;
    guint registration = 0;
    std::thread thread;

    // Launches forwarded before the application's setup step has run, when its windows do not
    // exist yet: they wait, in order, and are handed on once it has. The connection's thread
    // only.
    struct Waiting {
        GDBusMethodInvocation* invocation;  // owned: answered when the launch is handed on
        Launch launch;
    };
    std::vector<Waiting> waiting;
    bool setup_done = false;

    ~Impl() { stop(); }

    void stop() {
        if (thread.joinable()) {
            // Quit from inside the loop: a quit made before the thread enters it would be lost.
            GSourcePtr quit(g_idle_source_new());
            g_source_set_callback(
                quit.get(),
                [](gpointer data) noexcept -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(data));
                    return G_SOURCE_REMOVE;
                },
                loop.get(), nullptr);
            g_source_attach(quit.get(), context.get());
            quit.reset();
            thread.join();
        }
        if (registration) g_dbus_connection_unregister_object(connection.get(), registration);
        registration = 0;
        for (auto& held : waiting) g_object_unref(held.invocation);
        waiting.clear();
        if (connection) g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
        connection.reset();
        node.reset();
        loop.reset();
        context.reset();
    }

    // Runs on the connection's thread for every call of the registered object.
    static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer data) noexcept {
        auto* self = static_cast<Impl*>(data);
        // Session bus: any client of the user's bus may call. GDBus has already refused a
        // wrong method or signature against the introspection data; the texts must be UTF-8.
        if (g_strcmp0(method, "ExecuteCallback") != 0 ||
            !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"))) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.InvalidArgs", "expected (as argv, s cwd)");
            return;
        }
        auto launch = read_launch(parameters);
        if (!launch) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.InvalidArgs", "arguments must be UTF-8");
            return;
        }
        if (!self->setup_done) {
            self->waiting.push_back({invocation, std::move(*launch)});
            return;
        }
        self->hand_on(invocation, std::move(*launch));
    }

    // The connection's thread: one launch to the callback, then the (empty) answer.
    void hand_on(GDBusMethodInvocation* invocation, Launch launch) {
        if (auto app_core = core.lock(); app_core && callback) {
            try {
                AppHandle app(app_core);
                callback(app, std::move(launch.argv), std::move(launch.cwd));
            } catch (...) {
                // The caller learns nothing of the outcome either way.
            }
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // The connection's thread, once the setup step has run: the waiting launches, in order.
    static gboolean on_setup_done(gpointer data) noexcept {
        auto* self = static_cast<Impl*>(data);
        self->setup_done = true;
        std::vector<Waiting> held = std::move(self->waiting);
        self->waiting.clear();
        for (auto& launch : held) self->hand_on(launch.invocation, std::move(launch.launch));
        return G_SOURCE_REMOVE;
    }

    // Registers the object on our own context, on the connection start-up made or, without
    // one, on a new connection to the session bus. Fails with the bus error's text when the bus
    // cannot be reached in time.
    Result<void> connect(GObjectPtr<GDBusConnection> made, const std::string& object_path,
                         GCancellable* cancellable) {
        GErrorPtr error;
        GCharPtr address;
        if (!made) {
            address.reset(
                g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, out(error)));
            if (!address) return fail(error_text(error));
        }
        context.reset(g_main_context_new());
        loop.reset(g_main_loop_new(context.get(), FALSE));
        node.reset(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
        // Method calls are dispatched to the context that is the thread default while the
        // object is registered: make that our own.
        g_main_context_push_thread_default(context.get());
        if (made) {
            connection = std::move(made);
        } else {
            connection.reset(g_dbus_connection_new_for_address_sync(
                address.get(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancellable, out(error)));
        }
        address.reset();
        if (connection) {
            static const GDBusInterfaceVTable vtable = {
                &Impl::on_method_call, nullptr, nullptr, {}};
            registration = g_dbus_connection_register_object(
                connection.get(), object_path.c_str(),
                g_dbus_node_info_lookup_interface(node.get(), kInterface), &vtable, this, nullptr,
                out(error));
        }
        g_main_context_pop_thread_default(context.get());
        if (!connection || !registration) return fail(error_text(error));
        return {};
    }

    // RequestName without queueing, replacing or being replaceable: the reply code.
    Result<guint32> request_name(const std::string& name, GCancellable* cancellable) {
        GErrorPtr error;
        // The call takes the floating parameters.
        GVariantPtr reply(g_dbus_connection_call_sync(
            connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, out(error)));
        if (!reply) return fail(error_text(error));
        guint32 code = 0;
        g_variant_get(reply.get(), "(u)", &code);
        return code;
    }

    // A later launch: hands the whole command line and the working directory to the owner.
    void forward(const std::string& name, const std::string& object_path) {
        GVariantBuilder argv;
        g_variant_builder_init(&argv, G_VARIANT_TYPE("as"));
        for (const auto& arg : detail::own_command_line())
            g_variant_builder_add(&argv, "s", arg.c_str());
        const std::string cwd = detail::own_working_directory();
        // The running instance's answer, or its failure, changes nothing here.
        GErrorPtr error;
        GVariantPtr reply(g_dbus_connection_call_sync(
            connection.get(), name.c_str(), object_path.c_str(), kInterface, "ExecuteCallback",
            g_variant_new("(ass)", &argv, cwd.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            kForwardTimeoutMs, nullptr, out(error)));
    }

    void serve() {
        thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "single-instance");
            g_main_context_push_thread_default(context.get());
            g_main_loop_run(loop.get());
            g_main_context_pop_thread_default(context.get());
        });
    }
};

SingleInstance::SingleInstance(Callback callback) : impl_(std::make_unique<Impl>()) {
    impl_->callback = std::move(callback);
}

SingleInstance::~SingleInstance() = default;

Result<void> SingleInstance::initialise(AppHandle& app) {
    const auto& core = AppCore::of(app);
    impl_->core = core;
    const std::string name = app.context().configuration.app_identifier + ".SingleInstance";
    if (!g_dbus_is_name(name.c_str()) || g_dbus_is_unique_name(name.c_str()))
        return fail("invalid single-instance bus name: " + name);
    const std::string object_path = detail::object_path_for(name);

    const Result<guint32> code = [&]() -> Result<guint32> {
        Deadline deadline(shell::detail::kSessionBusTimeout);
        auto connected = impl_->connect(core->take_session_bus(core->main().assert_here()),
                                        object_path, deadline.cancellable());
        if (!connected) return fail(std::move(connected.error()));
        return impl_->request_name(name, deadline.cancellable());
    }();
    if (code && *code == kPrimaryOwner) {
        impl_->serve();
        // Once setup has run, on the connection's thread, ahead of any call that comes later.
        // The service lives as long as the application, so the pointer stays good.
        core->after_setup(core->main().assert_here(), [impl = impl_.get()] {
            GSourcePtr source(g_idle_source_new());
            g_source_set_priority(source.get(), G_PRIORITY_HIGH);
            g_source_set_callback(source.get(), &Impl::on_setup_done, impl, nullptr);
            g_source_attach(source.get(), impl->context.get());
        });
        return {};
    }
    if (code && *code == kExists) {
        impl_->forward(name, object_path);
        impl_->stop();
        shell::exit_process(0);  // the window shell's exit: never a window, never setup
    }
    // Without the bus no later launch could find this one, and neither tray nor notifications
    // would work: the start fails here, before any window exists.
    impl_->stop();
    if (!code) return fail(code.error());
    return fail("unexpected reply " + std::to_string(*code) + " to RequestName for " + name);
}

}  // namespace qmr::shell::services
