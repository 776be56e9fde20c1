// Emitting an event, and the application handle's event operations.
#include "shell/event_delivery.hpp"

#include <string>

#include "shell/bridge.hpp"
#include "shell/core.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/webkit.hpp"

namespace qmr::shell {
namespace {

// Runs in the page with the arguments below as named values, never spliced into its text.
constexpr char kDeliverBody[] =
    "const bridge = window.desktopBridge;"
    "if (bridge && typeof bridge.__deliver === 'function')"
    "  bridge.__deliver(event, listeners, payload);";

// One event into the pages: each web view with listeners of the name gets one call, which its
// bridge script hands on to its own listeners. The payload's text is one value that every call
// shares, so neither its size nor the number of listeners multiplies the other.
void deliver_to_pages(OnMain on_main, const std::shared_ptr<AppCore>& core,
                      const EventTarget& target, const std::string& name,
                      const std::string& payload_text) {
    auto listeners = core->events().page_listeners(name);
    if (listeners.empty()) return;
    const auto* window = std::get_if<TargetWindow>(&target);
    GVariantPtr event(g_variant_new_string(name.c_str()));
    GVariantPtr payload(g_variant_new_string(payload_text.c_str()));
    core->windows().for_each(on_main, [&](const std::string& label, const WindowRecord& record) {
        if (!record.webview || (window && window->label != label)) return;
        std::uint64_t view = bridge::view_id(record.webview);
        // The view's own listeners as [[id, handler], ...]; at most EventBus::kMaxPageListeners.
        nlohmann::json own = nlohmann::json::array();
        for (const auto& listener : listeners)
            if (listener.view == view) own.push_back({listener.id, listener.handler});
        if (own.empty()) return;
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&builder, "{sv}", "event", event.get());
        g_variant_builder_add(&builder, "{sv}", "listeners",
                              g_variant_new_string(own.dump().c_str()));
        g_variant_builder_add(&builder, "{sv}", "payload", payload.get());
        GVariantPtr args(g_variant_builder_end(&builder));
        webkit().webkit_web_view_call_async_javascript_function(record.webview, kDeliverBody, -1,
                                                                args.get(), nullptr, nullptr,
                                                                nullptr, nullptr, nullptr);
    });
}

}  // namespace

Result<void> emit_event(const std::shared_ptr<AppCore>& core, const EventTarget& target,
                        std::string_view name, const nlohmann::json& payload) {
    // Written out once, for the native listeners and every page alike. A page's payload is no
    // deeper than its message was allowed to be (bridge_reader.hpp).
    auto text = std::make_shared<const std::string>(
        payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    core->events().emit_native(name, *text);
    if (std::holds_alternative<TargetApp>(target)) return {};
    return core->main().run_or_post([core, target, name = std::string(name), text](OnMain on_main) {
        deliver_to_pages(on_main, core, target, name, *text);
    });
}

std::uint32_t AppHandle::listen_any(std::string name, EventListener listener) const {
    return core_->events().listen_any(std::move(name), std::move(listener));
}

Result<void> AppHandle::emit(std::string_view name, const nlohmann::json& payload) const {
    if (!valid_event_name(name)) return fail("invalid event name: " + std::string(name));
    return emit_event(core_, TargetAll{}, name, payload);
}

Result<void> AppHandle::emit_to(std::string_view window_label, std::string_view name,
                                const nlohmann::json& payload) const {
    if (!valid_event_name(name)) return fail("invalid event name: " + std::string(name));
    return emit_event(core_, TargetWindow{std::string(window_label)}, name, payload);
}

}  // namespace qmr::shell
