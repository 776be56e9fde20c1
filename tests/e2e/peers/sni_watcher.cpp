// A stand-in StatusNotifierWatcher for the tray cases. It owns org.kde.StatusNotifierWatcher on
// the session bus, accepts item registrations and prints each one:
//   registered SERVICE PATH
// With --no-host it says that no host (no tray that shows the items) has registered, and prints
//   asked IsStatusNotifierHostRegistered
// whenever that is read.
// Commands on standard input, one a line, each answered with one line:
//   host                 -> "host registered" after a host has registered (the signal is sent)
//   item PROPERTY        -> "item PROPERTY VALUE" (the registered item's property, GVariant text)
//   layout               -> "layout LABEL=ID[:disabled]|..." (the item menu's entries)
//   click LABEL          -> "clicked LABEL ID" after sending the menu's Event "clicked"
// Errors answer "error TEXT".
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "peers/bus.hpp"

namespace {

// Describes the interface GIO dispatches to on_call and get_property; only
// RegisterStatusNotifierItem changes state, RegisterStatusNotifierHost is answered without effect,
// and ProtocolVersion reads as 0.
const char* kIntrospection =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// Set once in main, before the object is registered and before the stdin thread starts. An empty
// item_service means no item has registered yet; a later registration replaces the earlier one, so
// only the latest item is kept.
GDBusConnection* bus = nullptr;
std::string item_service, item_path;  // main-loop thread only
// True unless --no-host was given; the host command sets it back to true.
bool host_registered = true;          // main-loop thread only

// Unlocked, unlike the shared helper: main prints before the reader thread starts, and every later
// line comes from the main loop.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
             gpointer) {
    const gchar* arg = nullptr;
    // Both declared methods take one string, so the same unpacking serves either.
    g_variant_get(parameters, "(&s)", &arg);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        // An item names itself by object path (its bus name is the sender) or by bus name.
        if (arg[0] == '/') {
            item_service = sender;
            item_path = arg;
        } else {
            item_service = arg;
            item_path = "/StatusNotifierItem";
        }
        // The signal and RegisteredStatusNotifierItems carry service and path joined: sender :1.5
        // registering /StatusNotifierItem gives :1.5/StatusNotifierItem, while registering
        // org.example.Item gives org.example.Item/StatusNotifierItem.
        const std::string full = item_service + item_path;
        g_dbus_connection_emit_signal(
            connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            "StatusNotifierItemRegistered", g_variant_new("(s)", full.c_str()), nullptr);
        say("registered " + item_service + " " + item_path);
    }
    // Every call of either method gets an empty reply, so no caller is left waiting for a timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError**, gpointer) {
    // Holds at most one entry, the latest registered item.
    if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        if (!item_service.empty())
            g_variant_builder_add(&items, "s", (item_service + item_path).c_str());
        return g_variant_builder_end(&items);
    }
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) {
        // The line is printed only in --no-host mode, so a test can see that the property was
        // read.
        if (!host_registered) say("asked IsStatusNotifierHostRegistered");
        return g_variant_new_boolean(host_registered);
    }
    return g_variant_new_int32(0);
}

// Blocks the main loop for up to 10 seconds, so the watcher answers none of its own bus calls
// while waiting. Returns the reply, or null with error_text set; the floating parameters are
// consumed either way.
GVariant* call(const std::string& service, const std::string& path, const char* interface,
               const char* method, GVariant* parameters, std::string& error_text) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), interface,
                                                  method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error) {
        error_text = error->message;
        g_error_free(error);
    }
    return reply;
}

// Properties.Get wraps the value as (v); the unwrapped value is returned and the caller must unref
// it.
GVariant* item_property(const std::string& name, std::string& error_text) {
    GVariant* reply =
        call(item_service, item_path, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), error_text);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

struct Entry {
    std::string label;
    gint32 id;
    bool enabled;
};

// The menu's entries, depth first (com.canonical.dbusmenu GetLayout).
void collect(GVariant* node, std::vector<Entry>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // Each dbusmenu node is (id, properties, children), each child boxed in a variant.
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* label = nullptr;
    // An absent enabled property leaves TRUE, so only entries that carry enabled=false are marked
    // disabled.
    gboolean enabled = TRUE;
    g_variant_lookup(props, "enabled", "b", &enabled);
    // Nodes without a label, such as the root, are left out of the list, but their children are
    // still walked, which keeps depth-first order.
    if (g_variant_lookup(props, "label", "&s", &label)) out.push_back({label, id, bool(enabled)});
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&iter, "v", &child)) {
        collect(child, out);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}

bool menu_entries(std::string& menu_path, std::vector<Entry>& entries, std::string& error) {
    GVariant* path = item_property("Menu", error);
    if (!path) return false;
    menu_path = g_variant_get_string(path, nullptr);
    g_variant_unref(path);
    // GetLayout from the root (id 0) with depth -1 asks for every level, and the empty property
    // list asks for all properties; the layout revision is read and ignored.
    const gchar* none[] = {nullptr};
    GVariant* layout = call(item_service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii^as)", 0, -1, none), error);
    if (!layout) return false;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    collect(root, entries);
    g_variant_unref(root);
    g_variant_unref(layout);
    return true;
}

// Runs on the main loop's thread, posted from the stdin reader.
gboolean run_command(gpointer data) {
    // Owns the heap string posted by the reader and deletes it at the end; host works before any
    // item has registered, every other command needs one.
    std::string* line = static_cast<std::string*>(data);
    std::string error;
    if (*line == "host") {
        host_registered = true;
        g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                      "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierHostRegistered", nullptr, nullptr);
        say("host registered");
    } else if (item_service.empty()) {
        say("error no item registered");
    } else if (line->rfind("item ", 0) == 0) {
        GVariant* value = item_property(line->substr(5), error);
        if (!value) {
            say("error " + error);
        } else {
            gchar* text = g_variant_print(value, FALSE);
            say("item " + line->substr(5) + " " + text);
            g_free(text);
            g_variant_unref(value);
        }
    } else if (*line == "layout" || line->rfind("click ", 0) == 0) {
        std::string menu_path;
        std::vector<Entry> entries;
        if (!menu_entries(menu_path, entries, error)) {
            say("error " + error);
        } else if (*line == "layout") {
            std::string text = "layout ";
            // Entries are joined by | and disabled ones marked: an enabled Open peer with id 1
            // followed by a disabled Disabled entry with id 2 give layout Open peer=1|Disabled
            // entry=2:disabled.
            for (const auto& e : entries)
                text += (&e == &entries.front() ? "" : "|") + e.label + "=" + std::to_string(e.id) +
                        (e.enabled ? "" : ":disabled");
            say(text);
        } else {
            const std::string label = line->substr(6);
            const Entry* found = nullptr;
            // When labels repeat, the last matching entry is the one clicked.
            for (const auto& e : entries)
                if (e.label == label) found = &e;
            if (!found) {
                say("error no entry " + label);
            } else {
                // Event takes the entry id, the event name, a data variant and a timestamp;
                // clicked is printed only after the item has replied.
                GVariant* reply =
                    call(item_service, menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", found->id, "clicked", g_variant_new_int32(0), 0u),
                         error);
                if (reply) g_variant_unref(reply);
                say(reply ? "clicked " + label + " " + std::to_string(found->id)
                          : "error " + error);
            }
        }
    } else {
        say("error unknown command");
    }
    delete line;
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--no-host") host_registered = false;
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Static because the registration keeps the pointer; there is no set_property handler, as
    // every property is read-only.
    static const GDBusInterfaceVTable vtable = {on_call, get_property, nullptr, {}};
    // The object is registered before the name is owned, so a program that finds the name can call
    // it at once.
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                      nullptr, nullptr, nullptr);
    if (!qmr::test_peers::own_name(bus, "org.kde.StatusNotifierWatcher")) {
        std::fprintf(stderr, "could not own the watcher name\n");
        return 1;
    }
    say("watching");
    // The reader thread only posts each line with g_idle_add; commands then run one at a time on
    // the main loop in input order, so the shared state is touched by one thread alone.
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line))
            if (!line.empty()) g_idle_add(run_command, new std::string(line));
    }).detach();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
}
