/*
 * Fakes a notification server on a given connection. The constructor exports one object whose only
 * method, Notify, reaches on_call. on_call hands the arguments to the test's callback, then either
 * replies with the next id or keeps the invocation unanswered to act as a hung server. The
 * destructor unregisters the object and releases any kept invocations.
 */
#include "peers/notifications.hpp"

#include <utility>

#include "peers/bus.hpp"

namespace qmr::test_peers {

namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method></interface></node>";

}  // namespace

FakeNotifications::FakeNotifications(GDBusConnection* connection,
                                     std::function<void(GVariant*)> on_notify, bool answers)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      node_(g_dbus_node_info_new_for_xml(kIntrospection, nullptr)),
      on_notify_(std::move(on_notify)),
      answers_(answers) {
    // No property getter or setter is given, so only method calls reach on_call.
    static const GDBusInterfaceVTable vtable = {&on_call, nullptr, nullptr, {}};
    registration_ =
        g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                          node_->interfaces[0], &vtable, this, nullptr, nullptr);
}

FakeNotifications::~FakeNotifications() {
    // A failed registration leaves 0, which is not passed to unregister.
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    // Kept invocations never went through a return call, which would have consumed the reference
    // handed to the handler, so that reference is dropped here.
    for (auto* invocation : unanswered_) g_object_unref(invocation);
    g_dbus_node_info_unref(node_);
    g_object_unref(connection_);
}

bool FakeNotifications::own_name() {
    return test_peers::own_name(connection_, "org.freedesktop.Notifications");
}

void FakeNotifications::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters,
                                GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotifications*>(data);
    self->on_notify_(parameters);
    if (!self->answers_) {
        self->unanswered_.push_back(invocation);  // kept, never answered
        return;
    }
    // Pre-increment makes the first reply 1, the second 2, and so on.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++self->last_id_));
}

}  // namespace qmr::test_peers
