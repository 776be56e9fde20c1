#include <gio/gio.h>

#include "shell/core.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/services/detail.hpp"
#include "shell/services/services.hpp"

namespace qmr::shell::services {
namespace {

// Sends one Notify of the Desktop Notifications Specification; the outcome is not reported.
void send_notify(GVariant* parameters) noexcept {
    GErrorPtr error;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out(error)));
    if (!bus) return;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", parameters, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out(error)));
}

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

Result<void> Notifications::show(NotificationRequest request) const {
    auto core = impl_->core.lock();
    if (!core) return fail("the notification service is not initialised");
    // D-Bus strings must be UTF-8.
    const std::string summary =
        detail::make_valid_utf8(request.title.value_or(impl_->product_name));
    const std::string body = detail::make_valid_utf8(request.body.value_or(""));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (request.sound)
        g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("default"));
    // The silent flag and the extra entry have no counterpart in the protocol and stay here.
    // Shared with the task, which may run later or never: released by whichever lets go last.
    auto parameters = std::make_shared<const GVariantPtr>(
        g_variant_new("(susssasa{sv}i)", impl_->app_name.c_str(), 0u, impl_->app_name.c_str(),
                      summary.c_str(), body.c_str(), nullptr, &hints, -1));
    AppHandle(core).spawn([parameters] { send_notify(parameters->get()); });
    return {};
}

}  // namespace qmr::shell::services
