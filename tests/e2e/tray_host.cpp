// A minimal indicator host for the end-to-end run: it owns the StatusNotifierWatcher name on the
// session bus, as a desktop's panel does, so that the program's tray icon registers itself and
// exports its menu there (without a watcher the indicator library would fall back to an XEmbed icon,
// which a bare virtual display has no tray for). Every registration is printed as one line
// "<bus name> <object path>" on stdout; the test opens the menu through that item's "Menu" object.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::vector<std::string> g_items;

void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const char* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // An item names either its object path (on the caller's connection) or a bus name.
        const std::string name = service[0] == '/' ? sender : service;
        const std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
        g_items.push_back(name + path);
        std::printf("%s %s\n", name.c_str(), path.c_str());
        std::fflush(stdout);
        g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", (name + path).c_str()),
                                      nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                      gpointer) {
    const std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& item : g_items) g_variant_builder_add(&items, "s", item.c_str());
    return g_variant_builder_end(&items);
}

void on_bus(GDBusConnection* bus, const char*, gpointer data) {
    const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
    auto* info = static_cast<GDBusNodeInfo*>(data);
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                      nullptr);
}

void on_name(GDBusConnection*, const char* name, gpointer) {
    std::printf("watching %s\n", name);
    std::fflush(stdout);
}

}  // namespace

int main() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
        [](GDBusConnection*, const char* name, gpointer) {
                       // Another host has the name: this one would never see an item.
            std::fprintf(stderr, "tray host: the name %s is not ours\n", name);
            std::exit(1);
        },
        info, nullptr);
    g_main_loop_run(loop);
    return 1;
}
