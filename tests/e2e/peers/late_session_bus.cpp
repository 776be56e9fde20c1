// Fault injection for the tray cases, loaded with LD_PRELOAD: the answer of every g_bus_get call
// made from outside GIO is held back for QMR_LATE_BUS_MS milliseconds (default 1000), as on a
// loaded machine where the thread that finishes the lookup runs late. GIO's own lookups (those of
// name watching, for one) are direct calls inside the library and keep their pace.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdlib>

namespace {

struct Held {
    GAsyncReadyCallback callback;
    gpointer user_data;
    GObject* source = nullptr;
    GAsyncResult* result = nullptr;
};

guint delay_ms() {
    const char* text = g_getenv("QMR_LATE_BUS_MS");
    return text ? guint(std::strtoul(text, nullptr, 10)) : 1000;
}

gboolean release(gpointer data) {
    auto* held = static_cast<Held*>(data);
    held->callback(held->source, held->result, held->user_data);
    if (held->source) g_object_unref(held->source);
    g_object_unref(held->result);
    delete held;
    return G_SOURCE_REMOVE;
}

void hold(GObject* source, GAsyncResult* result, gpointer data) {
    auto* held = static_cast<Held*>(data);
    held->source = source ? G_OBJECT(g_object_ref(source)) : nullptr;
    held->result = G_ASYNC_RESULT(g_object_ref(result));
    g_timeout_add(delay_ms(), release, held);
}

}  // namespace

extern "C" void g_bus_get(GBusType bus_type, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer user_data) {
    using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
    real(bus_type, cancellable, hold, new Held{callback, user_data});
}
