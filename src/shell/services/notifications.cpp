#include <gio/gio.h>

#include <chrono>
#include <string>
#include <utility>

#include "shell/core.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/services/detail.hpp"
#include "shell/services/services.hpp"

namespace qmr::shell::services {
namespace {

// One Notify of the Desktop Notifications Specification under way. Every step of it (the bus,
// the reply, the deadline) runs in the main context that was the caller's thread default.
struct PendingNotify {
    GVariantPtr parameters;
    NotificationDone done;
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    GSourcePtr deadline;

    // The outcome, once: the deadline goes and `done` hears it.
    static void finish(PendingNotify* pending, Result<void> outcome) noexcept {
        g_source_destroy(pending->deadline.get());
        try {
            if (pending->done) pending->done(std::move(outcome));
        } catch (...) {
            // The caller's own failure; the notification is over either way.
        }
        delete pending;
    }

    static void fail_with(PendingNotify* pending, const GErrorPtr& error) noexcept {
        std::string text = timed_out_text();
        if (error && !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED) &&
            !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            g_dbus_error_strip_remote_error(error.get());
            text = error->message;
        }
        finish(pending, fail(std::move(text)));
    }

    static std::string timed_out_text() {
        return "the notification server did not answer within " +
               std::to_string(kNotifyTimeout.count()) + " seconds";
    }

    static void on_reply(GObject* source, GAsyncResult* result, gpointer data) noexcept {
        auto* pending = static_cast<PendingNotify*>(data);
        GErrorPtr error;
        GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out(error)));
        if (!reply) return fail_with(pending, error);
        finish(pending, {});
    }

    static void on_bus(GObject*, GAsyncResult* result, gpointer data) noexcept {
        auto* pending = static_cast<PendingNotify*>(data);
        GErrorPtr error;
        GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, out(error)));
        if (!bus) return fail_with(pending, error);
        // No NO_AUTO_START: the bus may start the desktop's notification server for this call.
        g_dbus_connection_call(bus.get(), "org.freedesktop.Notifications",
                               "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                               "Notify", pending->parameters.get(), G_VARIANT_TYPE("(u)"),
                               G_DBUS_CALL_FLAGS_NONE,
                               static_cast<int>(std::chrono::milliseconds(kNotifyTimeout).count()),
                               pending->cancellable.get(), &PendingNotify::on_reply, pending);
    }

    static gboolean on_deadline(gpointer data) noexcept {
        // The step under way then ends as cancelled, and finish() runs from it.
        g_cancellable_cancel(static_cast<PendingNotify*>(data)->cancellable.get());
        return G_SOURCE_REMOVE;
    }

    // Starts the call in the calling thread's main context; `done` runs there later.
    static void start(GVariantPtr parameters, NotificationDone done) {
        auto* pending = new PendingNotify;
        pending->parameters = std::move(parameters);
        pending->done = std::move(done);
        GMainContextPtr context(g_main_context_ref_thread_default());
        pending->deadline.reset(g_timeout_source_new(
            static_cast<guint>(std::chrono::milliseconds(kNotifyTimeout).count())));
        g_source_set_callback(pending->deadline.get(), &PendingNotify::on_deadline, pending,
                              nullptr);
        g_source_attach(pending->deadline.get(), context.get());
        g_bus_get(G_BUS_TYPE_SESSION, pending->cancellable.get(), &PendingNotify::on_bus, pending);
    }
};

}  // namespace

struct Notifications::Impl {
    std::weak_ptr<AppCore> core;
    std::string app_name;  // also the icon name
    std::string product_name;
};

Notifications::Notifications() : impl_(std::make_unique<Impl>()) {}
Notifications::~Notifications() = default;

Result<void> Notifications::initialise(AppHandle& app) {
    impl_->core = AppCore::of(app);
    impl_->app_name = detail::make_valid_utf8(detail::executable_name());
    impl_->product_name = app.context().configuration.product_name.value_or("");
    return {};
}

void Notifications::show(NotificationRequest request, NotificationDone done) const {
    if (impl_->core.expired()) {
        if (done) done(fail("the notification service is not initialised"));
        return;
    }
    // D-Bus strings must be UTF-8.
    const std::string summary =
        detail::make_valid_utf8(request.title.value_or(impl_->product_name));
    const std::string body = detail::make_valid_utf8(request.body.value_or(""));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (request.sound)
        g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("default"));
    // The silent flag and the extra entry have no counterpart in the protocol and stay here.
    GVariantPtr parameters(g_variant_new("(susssasa{sv}i)", impl_->app_name.c_str(), 0u,
                                         impl_->app_name.c_str(), summary.c_str(), body.c_str(),
                                         nullptr, &hints, -1));
    // Asynchronous, so that a server that never answers holds no thread; bounded by the
    // deadline, so that it holds no caller for long either.
    PendingNotify::start(std::move(parameters), std::move(done));
}

}  // namespace qmr::shell::services
