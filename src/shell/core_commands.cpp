// The shell's core commands: events ("plugin:event|…") and the application's identity
// ("plugin:app|…"). Arguments come from an untrusted page: each is checked before use.
#include "shell/core_commands.hpp"

#include <functional>

#include "shell/core.hpp"
#include "shell/event_delivery.hpp"
#include "shell/events.hpp"

namespace qmr::shell::core_commands {
namespace {

using nlohmann::json;

// The text every argument failure is built from: command "listen", key "event" and why "expected
// X" give "invalid args `event` for command `listen`: expected X".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view why) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(why);
}

// The page's argument `key`, checked by `accept`; the failure is the invalid-argument text.
Result<json> argument(const Invoke& call, std::string_view command, std::string_view key,
                      bool required, const std::function<bool(const json&)>& accept,
                      std::string_view expected) {
    // A bytes payload carries no keys, so any key fails here, even an optional one; this check
    // must come first because std::get<json> below would throw on a Bytes payload.
    if (std::holds_alternative<Bytes>(call.payload))
        return fail(invalid_args(command, key,
                                 "command " + std::string(command) + " expected a value for key " +
                                     std::string(key) + " but the IPC call used a bytes payload"));
    const json& payload = std::get<json>(call.payload);
    // A payload that is not an object is treated like one without the key, so an optional key then
    // yields a null json, which emit passes on as the event's payload.
    if (!payload.is_object() || !payload.contains(key)) {
        if (!required) return json();
        return fail(invalid_args(
            command, key,
            "command " + std::string(command) + " missing required key " + std::string(key)));
    }
    const json& value = payload.at(std::string(key));
    // accept decides the type and range; expected only words the failure, for example "a listener
    // id".
    if (!accept(value))
        return fail(invalid_args(command, key, "expected " + std::string(expected)));
    return value;
}

bool is_event_name(const json& v) {
    return v.is_string() && valid_event_name(v.get_ref<const std::string&>());
}
// A whole number from 0 to max, however the JSON reader stored it.
bool is_count(const json& v, std::uint64_t max) {
    // A non-negative integer may be stored as unsigned or signed depending on how it was read, so
    // both are checked; a negative signed value fails, and a float such as 3.0 fails both tests.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= max;
    return v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max;
}
// Listener ids come from the bus's 32-bit counter, so anything above UINT32_MAX is refused here,
// before get<std::uint32_t> would narrow it.
bool is_id(const json& v) {
    return is_count(v, UINT32_MAX);
}
bool is_handler(const json& v) {
    // The handler is the page's own number, kept and handed back at delivery, so any 64-bit count
    // passes.
    return is_count(v, UINT64_MAX);
}
// For arguments whose shape is checked afterwards (the target) or that may be anything (the
// payload).
bool is_any(const json&) {
    return true;
}

// Ties the numbers written into the texts below to the constants: changing either bound stops the
// build until the texts are changed too.
static_assert(kMaxEventNameLength == 256 && EventBus::kMaxPageListeners == 256,
              "the texts below name the bounds");
constexpr std::string_view kEventNameExpected =
    "an event name of at most 256 letters, digits, `-`, `/`, `:` and `_`";
constexpr std::string_view kTooManyListeners =
    "too many event listeners: a page may have at most 256";

// {"kind": "Any"} | {"kind": "App"} | {"kind": "Window", "label": L} | a window label.
std::optional<EventTarget> event_target(const json& v) {
    // A bare string is taken as a window label, so "main" and {"kind":"Window","label":"main"}
    // give the same target, while {"kind":"Window"} without a label gives nothing.
    if (v.is_string()) return TargetWindow{v.get<std::string>()};
    if (!v.is_object() || !v.contains("kind") || !v["kind"].is_string()) return std::nullopt;
    const auto& kind = v["kind"].get_ref<const std::string&>();
    if (kind == "Any") return TargetAll{};
    if (kind == "App") return TargetApp{};
    if (kind == "Window" && v.contains("label") && v["label"].is_string())
        return TargetWindow{v["label"].get<std::string>()};
    return std::nullopt;
}

void reject(Invoke& call, std::string text) {
    call.reply->reject(json(std::move(text)));
}

// Each branch checks its arguments in order and rejects on the first failure, so a call missing
// both event and handler reports only event; handle passes only the four commands is_event_command
// accepts.
void event_command(const std::shared_ptr<AppCore>& core, const Caller& caller,
                   std::string_view command, Invoke& call) {
    if (command == "listen") {
        auto name = argument(call, command, "event", true, is_event_name, kEventNameExpected);
        if (!name) return reject(call, name.error());
        auto handler = argument(call, command, "handler", true, is_handler, "a handler number");
        if (!handler) return reject(call, handler.error());
        auto id = core->events().listen_page(name->get<std::string>(), caller.view,
                                             handler->get<std::uint64_t>());
        // The bus counts listeners per view, so one page reaching the bound does not stop another
        // from listening.
        if (!id) return reject(call, std::string(kTooManyListeners));
        return call.reply->resolve(*id);
    }
    if (command == "unlisten") {
        auto id = argument(call, command, "eventId", true, is_id, "a listener id");
        if (!id) return reject(call, id.error());
        // A page may only remove its own listeners, never the app's or another page's.
        core->events().unlisten_page(caller.view, id->get<std::uint32_t>());
        // Resolves with null whether or not a listener was removed, since unlisten_page's result
        // is not read: an unknown id and another view's id get the same answer.
        return call.reply->resolve(nullptr);
    }
    if (command == "emit" || command == "emit_to") {
        // emit always goes to every target; only emit_to reads "target", and reads it before
        // "event", so a bad target is the error reported first.
        EventTarget target = TargetAll{};
        if (command == "emit_to") {
            auto raw = argument(call, command, "target", true, is_any, "a target");
            if (!raw) return reject(call, raw.error());
            auto parsed = event_target(*raw);
            if (!parsed)
                return reject(call, invalid_args(command, "target",
                                                 "expected \"Any\", \"App\" or a window label"));
            target = std::move(*parsed);
        }
        auto name = argument(call, command, "event", true, is_event_name, kEventNameExpected);
        if (!name) return reject(call, name.error());
        auto payload = argument(call, command, "payload", false, is_any, "a value");
        if (!payload) return reject(call, payload.error());
        // The native listeners have already run when this fails, since emit_event calls them
        // before posting the page delivery to the main thread.
        auto emitted = emit_event(core, target, name->get_ref<const std::string&>(), *payload);
        if (!emitted) return reject(call, emitted.error());
        return call.reply->resolve(nullptr);
    }
}

bool is_event_command(std::string_view c) {
    return c == "listen" || c == "unlisten" || c == "emit" || c == "emit_to";
}

}  // namespace

// The views point into name, so the result lasts only as long as that string; the split is at the
// first '|': "plugin:a|b|c" gives "a" and "b|c", "plugin:|" gives two empty parts.
std::optional<CommandName> split_plugin_command(std::string_view name) {
    constexpr std::string_view kPrefix = "plugin:";
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    auto bar = name.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return CommandName{name.substr(0, bar), name.substr(bar + 1)};
}

// An unknown command in a known namespace, such as "plugin:app|other", also returns false, so the
// bridge reports it as not found; the app commands read no arguments.
bool handle(const std::shared_ptr<AppCore>& core, const Caller& caller, Invoke& call) {
    auto name = split_plugin_command(call.command);
    if (!name) return false;
    if (name->name_space == "event" && is_event_command(name->command)) {
        event_command(core, caller, name->command, call);
        return true;
    }
    if (name->name_space == "app") {
        const auto& context = core->context();
        if (name->command == "version") {
            call.reply->resolve(context.package_identity.version.to_string());
            return true;
        }
        if (name->command == "name") {
            call.reply->resolve(context.package_identity.product_name);
            return true;
        }
        if (name->command == "identifier") {
            call.reply->resolve(context.configuration.app_identifier);
            return true;
        }
    }
    return false;
}

}  // namespace qmr::shell::core_commands
