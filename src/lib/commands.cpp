/*
 * Answers the desktop_ IPC commands: dispatch_command picks a handler by command name, each
 * handler reads its arguments through Arguments, and each answers through call.reply, either at
 * once or later. Settings live in the shared AppState under settings_lock. save_settings updates
 * the login-start entry first, then the settings file, then the in-memory copy. notify and
 * show_settings_later answer after the handler returns, so they keep the reply, or the whole call,
 * alive in a callback or a spawned task.
 */
#include "lib/commands.hpp"

#include <mutex>
#include <utility>
#include <variant>

#include "lib/settings_file.hpp"
#include "lib/site.hpp"
#include "lib/value_description.hpp"
#include "lib/windows.hpp"
#include "url/url.hpp"

namespace qmr {
namespace {

namespace services = shell::services;
using Json = nlohmann::json;

// Sends the text as a JSON string value in the rejection.
void reject(shell::Invoke& call, std::string text) {
    call.reply->reject(Json(std::move(text)));
}

// Arguments come from the calling page: untrusted. Each is checked for presence and JSON type
// here, before the command body runs; the first failure rejects the call.
class Arguments {
  public:
    // Holds only a reference to the call, so an Arguments must not outlive the Invoke it reads.
    explicit Arguments(const shell::Invoke& call) : call_(call) {}

    // A missing key, a bytes payload and a non-object payload all fail through required; only a
    // JSON string is accepted, with no conversion from numbers or booleans.
    Result<std::string> string(std::string_view key) const {
        auto value = required(key);
        if (!value) return fail(std::move(value.error()));
        if (!(*value)->is_string()) return invalid(key, invalid_type_text(**value, "a string"));
        return (*value)->get<std::string>();
    }

    // Absent and null are both none.
    Result<std::optional<std::string>> optional_string(std::string_view key) const {
        // Unlike string, a missing key or an explicit null gives an empty optional, but a bytes
        // payload still fails because lookup reports it before presence is known. The nullptr test
        // comes first so the member is never dereferenced when absent.
        auto value = lookup(key);
        if (!value) return fail(std::move(value.error()));
        if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>();
        if (!(*value)->is_string()) return invalid(key, invalid_type_text(**value, "a string"));
        return std::optional<std::string>((*value)->get<std::string>());
    }

    // The member must be present; the JSON-value overload of settings_from_json checks its
    // content, which is an object or an array of at most four booleans, and its reason is wrapped
    // with the key and the command name.
    Result<DesktopSettings> settings(std::string_view key) const {
        auto value = required(key);
        if (!value) return fail(std::move(value.error()));
        auto record = settings_from_json(**value);
        if (!record) return invalid(key, record.error());
        return *record;
    }

  private:
    // The member under the key, or nullptr when the payload has none.
    Result<const Json*> lookup(std::string_view key) const {
        // A bytes payload is an error rather than an absence, so even optional keys reject it.
        const auto* payload = std::get_if<Json>(&call_.payload);
        if (payload == nullptr) {
            return invalid(key, "command " + call_.command + " expected a value for key " +
                                    std::string(key) + " but the IPC call used a bytes payload");
        }
        // A payload that is not an object, such as an array or a number, counts as having no
        // members, so required keys report it as missing.
        if (!payload->is_object()) return nullptr;
        const auto found = payload->find(key);
        if (found == payload->end()) return nullptr;
        return &*found;
    }

    Result<const Json*> required(std::string_view key) const {
        auto value = lookup(key);
        // An error from lookup passes through unchanged; only a successful lookup that found
        // nothing becomes the missing-key failure.
        if (value && *value == nullptr) {
            return invalid(
                key, "command " + call_.command + " missing required key " + std::string(key));
        }
        return value;
    }

    // For example, a bad url in desktop_open_external gives "invalid args `url` for command
    // `desktop_open_external`: " followed by the reason.
    std::unexpected<std::string> invalid(std::string_view key, std::string_view reason) const {
        return fail("invalid args `" + std::string(key) + "` for command `" + call_.command +
                    "`: " + std::string(reason));
    }

    const shell::Invoke& call_;
};

void get_state(shell::Invoke& call) {
    AppState& state = call.app.state<AppState>();
    DesktopState reply;
    {
        // The settings and the version are read together under settings_lock, so a concurrent
        // store_settings cannot mix into the reply. The JSON is built after the lock is released.
        std::lock_guard lock(state.settings_lock);
        reply.settings = state.settings;
        reply.version = call.app.package_version();
    }
    call.reply->resolve_json_text(state_to_json(reply));
}

void save_settings(shell::Invoke& call) {
    AppState& state = call.app.state<AppState>();
    // If the login-start change or the file write fails, the call is rejected and the in-memory
    // settings are not replaced. A failed write after a successful login-start change leaves that
    // change in place.
    const auto requested = Arguments(call).settings("settings");
    if (!requested) return reject(call, requested.error());

    // The desktop's own entry decides, not the stored record: a removed entry is made again.
    const auto& login_start = call.app.state<services::LoginStart>();
    // An unreadable login-start state counts as disabled, so a request for autostart then always
    // calls enable().
    const bool enabled = login_start.is_enabled().value_or(false);
    if (enabled != requested->autostart) {
        const auto changed = requested->autostart ? login_start.enable() : login_start.disable();
        if (!changed) return reject(call, changed.error());
    }
    if (auto written = write_settings(call.app, *requested); !written) {
        return reject(call, written.error());
    }
    state.store_settings(*requested);
    call.reply->resolve_json_text(settings_to_json(*requested));
}

void notify(shell::Invoke& call) {
    AppState& state = call.app.state<AppState>();
    const Arguments arguments(call);
    // title, then body, then path are checked in that order, and the first failure rejects the
    // call.
    auto title = arguments.string("title");
    if (!title) return reject(call, title.error());
    auto body = arguments.string("body");
    if (!body) return reject(call, body.error());
    auto path = arguments.optional_string("path");
    if (!path) return reject(call, path.error());

    // Answered when the notification server has answered, or when its time is up.
    desktop_notify(call.app, state, std::move(*title), std::move(*body), std::move(*path),
                   [reply = call.reply](Result<bool> shown) {
                       // The callback captures its own reply handle because call may be gone by
                       // the time the notification service answers. A false result, from
                       // notifications being off or text that is empty after cleaning, resolves as
                       // false instead of rejecting.
                       if (!shown) return reply->reject(Json(std::move(shown.error())));
                       reply->resolve(Json(*shown));
                   });
}

void open_path(shell::Invoke& call) {
    const auto path = Arguments(call).string("path");
    if (!path) return reject(call, path.error());
    // The page's path goes to navigate_main as it is, and any rejection text comes from there.
    if (auto navigated = navigate_main(call.app, *path); !navigated) {
        return reject(call, navigated.error());
    }
    call.reply->resolve(nullptr);
}

void open_external(shell::Invoke& call) {
    const auto text = Arguments(call).string("url");
    if (!text) return reject(call, text.error());
    // Only web links leave the app; the opener gets the parser's serialization, never the
    // page's text.
    const auto url = url::parse(*text);
    // A text that does not parse gets this fixed message, not the parser's error.
    if (!url) return reject(call, "Invalid external URL");
    // Any other scheme, such as file or javascript, is refused before anything is opened.
    if (url->scheme != "http" && url->scheme != "https") {
        return reject(call, "External URL protocol is not allowed");
    }
    if (auto opened = services::open_url(url->href()); !opened) {
        return reject(call, opened.error());
    }
    call.reply->resolve(nullptr);
}

void show_settings_later(shell::Invoke& call) {
    shell::AppHandle app = call.app;
    // call.app is copied into app first because the capture moves call, so neither call nor its
    // reply may be used after this line. The reply comes only when the task runs.
    app.spawn([call = std::move(call)] {
        auto shown = show_settings(call.app);
        if (shown) {
            call.reply->resolve(nullptr);
        } else {
            call.reply->reject(Json(shown.error()));
        }
    });
}

}  // namespace

// Concatenation keeps settings_to_json's fixed member order; version and platform are escaped by
// dump, giving for example {"settings":{...},"version":"1.2.3","platform":"linux"}.
std::string state_to_json(const DesktopState& state) {
    return "{\"settings\":" + settings_to_json(state.settings) +
           ",\"version\":" + Json(state.version).dump() +
           ",\"platform\":" + Json(state.platform).dump() + "}";
}

bool dispatch_command(shell::Invoke& call) {
    const std::string& name = call.command;
    // The switch on length limits the string comparisons to names of that length: 14 for
    // desktop_notify, 17 for two names and 21 for three. A new command needs a case for its
    // length. Unknown names return false without touching call.reply.
    switch (name.size()) {
        case 14:
            // The comma expression runs the handler, then returns true.
            if (name == "desktop_notify") return notify(call), true;
            break;
        case 17:
            if (name == "desktop_get_state") return get_state(call), true;
            if (name == "desktop_open_path") return open_path(call), true;
            break;
        case 21:
            if (name == "desktop_save_settings") return save_settings(call), true;
            if (name == "desktop_show_settings") return show_settings_later(call), true;
            if (name == "desktop_open_external") return open_external(call), true;
            break;
        default:
            break;
    }
    return false;
}

}  // namespace qmr
