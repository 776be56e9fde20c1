// Runs the settings page in the real engine: each case loads web/settings.html from a test
// scheme under the app's content-security policy, with a fake desktop bridge and a virtual
// clock injected before the page's script (harness.js), then runs its scenario in the page.
//
//   qmr-web-tests --web-dir DIR --harness FILE --site-origin ORIGIN [--screenshots DIR]
//
// With --screenshots it runs no cases but writes DIR/settings-{en,ru,es}.png, the page at
// the settings window's 620 x 650, for looking at.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Scheme served from memory by serve(); the page's path, /settings.html, is the key looked up in
// Site::files, and run_case registers the scheme as secure in each fresh context.
constexpr const char* kScheme = "qmr-test";
constexpr const char* kPage = "qmr-test://app/settings.html";

// Filled from --key value pairs in main; web_dir, harness and site_origin are required, and
// screenshots switches the program to screenshot mode.
struct Options {
    std::string web_dir;
    std::string harness;
    std::string site_origin;
    std::string screenshots;  // empty: run the cases
};

struct Case {
    std::string name;
    // Written into the injected qmrCase object as bridge: true or false, for the harness to act
    // on.
    bool bridge = true;
    // The engine's preferred languages; nullopt: en-US. The setting is process-wide, so
    // every case sets it.
    std::optional<std::vector<std::string>> languages;
    // navigator.languages / navigator.language as the page sees them, for values the
    // engine's setting cannot express; empty: the engine's own.
    std::string navigator_js;
    std::string script;  // body of `async (t) => { ... }`
    // Real key presses sent to the web view after `script`, then `then` runs.
    std::vector<guint> keys = {};
    // Runs as a second phase only when keys is non-empty; on_script_done checks keys, not then, so
    // a then without keys never runs.
    std::string then = {};
    // The desktop's "no animations" setting, which pages see as prefers-reduced-motion.
    bool reduced_motion = false;
    // The desktop's text scale (GNOME's Large Text is 1.25); the window keeps its size.
    double text_scale = 1.0;
};

// ---- the page's files ---------------------------------------------------------------------

std::string read_file(const std::string& path) {
    // Binary mode keeps the bytes exactly, which matters for settings.js because its hash goes
    // into the policy; an unreadable file ends the program with status 2, the same code as a usage
    // error.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The next search starts after the inserted text, so a replacement that contains from is not
    // expanded again: replacing "a" with "aa" in "a" finds it at 0, gives "aa", resumes at 2 and
    // stops.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string host_of(const std::string& origin) {
    // The origin is parsed without error reporting; a missing host ends the program with status 2
    // before any case runs.
    GUri* uri = g_uri_parse(origin.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr || g_uri_get_host(uri) == nullptr) {
        std::fprintf(stderr, "site origin without a host: %s\n", origin.c_str());
        std::exit(2);
    }
    std::string host = g_uri_get_host(uri);
    g_uri_unref(uri);
    return host;
}

// The policy the app serves its local pages under, with the page script's hash.
std::string policy_for(const std::string& script) {
    // Hashes the exact bytes served as settings.js; the 32-byte SHA-256 digest, base64-encoded,
    // becomes a 'sha256-' source in script-src, so the policy follows any edit to the script with
    // no hand-kept hash.
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(script.data()),
                      static_cast<gssize>(script.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(sum, digest, &length);
    g_checksum_free(sum);
    gchar* encoded = g_base64_encode(digest, length);
    std::string policy =
        "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self' 'sha256-";
    policy += encoded;
    policy += "'";
    g_free(encoded);
    return policy;
}

// Shared by every case: run_case hands serve() a pointer to it, and serve() records missing paths,
// which main reports and clears after each case.
struct Site {
    std::map<std::string, std::pair<std::string, std::string>> files;  // path -> (type, bytes)
    std::string policy;
    std::string host;
    // The page markup after host substitution, kept so it can also be passed to the harness as
    // qmrCase.markup.
    std::string markup;
    std::set<std::string> missing;  // requested paths that do not exist
};

Site load_site(const Options& options) {
    Site site;
    site.host = host_of(options.site_origin);
    const std::string dir = options.web_dir + "/";
    // {{SITE_HOST}} is substituted before the markup is both served and handed to the harness, so
    // both see the same text.
    site.markup = replace_all(read_file(dir + "settings.html"), "{{SITE_HOST}}", site.host);
    const std::string script = read_file(dir + "settings.js");
    site.policy = policy_for(script);
    site.files["/settings.html"] = {"text/html", site.markup};
    site.files["/settings.js"] = {"text/javascript", script};
    site.files["/settings.css"] = {"text/css", read_file(dir + "settings.css")};
    site.files["/app-icon.png"] = {"image/png", read_file(dir + "app-icon.png")};
    // Both font files are served with type font/woff2, under a root path made of their file name.
    for (const char* font : {"manrope-latin-variable.woff2", "manrope-cyrillic-variable.woff2"})
        site.files[std::string("/") + font] = {"font/woff2", read_file(dir + font)};
    return site;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    // data is the Site registered with the scheme; every request is answered from its map, and
    // nothing is read from disk after load_site.
    auto* site = static_cast<Site*>(data);
    const std::string path = webkit_uri_scheme_request_get_path(request);
    auto found = site->files.find(path);
    // An unknown path is remembered in missing and answered with a not-found error; main turns
    // each such path into a failure of the case that asked for it.
    if (found == site->files.end()) {
        site->missing.insert(path);
        GError* error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto& [type, bytes] = found->second;
    // Every file, not only the page, is answered with status 200, its stored content type and the
    // Content-Security-Policy header.
    GBytes* body = g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", site->policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The local references are released once the response has been handed to the request.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

// Shared by the behaviour cases: a desktop_get_state reply and a settings record.
constexpr const char* kHelpers = R"JS(
    const state = (settings) => ({ settings, version: "1.0.1", platform: "linux" });
    const record = (a, c, n, s) => ({ autostart: a, closeToTray: c, notifications: n, notificationSound: s });
    const saveOf = (a, c, n, s) => ["desktop_save_settings", { settings: record(a, c, n, s) }];
)JS";

// ---- one case in one fresh engine -----------------------------------------------------------

std::string js_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// State of one case, living on run_case's stack for the length of its main loop; signal handlers,
// the watchdog and the async callbacks all receive a pointer to it.
struct Run {
    // Quitting it ends run_case's wait; every path that ends a case quits it once a report or
    // error text has been recorded.
    GMainLoop* loop = nullptr;
    GtkWidget* view = nullptr;
    const Case* test = nullptr;
    // The harness's JSON reports, or error texts starting with "!".
    std::vector<std::string> reports;
    // Empty for ordinary cases; otherwise on_script_done takes a snapshot after the last phase and
    // writes it here as a PNG.
    std::string snapshot_path;
    // Set on the first finished load or on a failed load, so the script starts at most once even
    // if the engine reports further load events.
    bool started = false;
    // Source id of the 60-second timeout; it is set back to 0 when the timeout fires, so run_case
    // does not remove a source that is already gone.
    guint watchdog = 0;
    // Cancelled when the case ends, so a late reply never reaches a finished case.
    GCancellable* cancellable = g_cancellable_new();
};

// The async callbacks check this first: a cancelled call belongs to a case whose Run has already
// left the stack, so they return before reading data.
bool cancelled(GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Records a report, in practice a '!' error text, and stops the loop, ending the case early.
void finish_run(Run* run, std::string report) {
    run->reports.push_back(std::move(report));
    g_main_loop_quit(run->loop);
}

void on_script_done(GObject* view, GAsyncResult* result, gpointer data);

// Wraps the phase's script in an async arrow passed to qmrTest.run, with kHelpers first so state,
// record and saveOf are in scope; the awaited result comes back to on_script_done as one report.
void run_phase(Run* run, const std::string& script) {
    const std::string body =
        "return await qmrTest.run(async (t) => {\n" + std::string(kHelpers) + script + "\n});";
    // Length -1 means body is NUL-terminated; no arguments, world or source URI are given, and the
    // Run's cancellable ties the call to this case.
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(run->view), body.c_str(), -1,
                                                   nullptr, nullptr, nullptr, run->cancellable,
                                                   on_script_done, run);
}

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
    // Cancelled: run may no longer exist, so it is not touched.
    if (surface == nullptr && cancelled(error)) {
        g_error_free(error);
        return;
    }
    auto* run = static_cast<Run*>(data);
    if (surface == nullptr) {
        finish_run(run, std::string("!snapshot failed: ") + error->message);
        g_error_free(error);
        return;
    }
    // The PNG goes to snapshot_path, and the loop then quits; run_case returns the reports already
    // gathered.
    cairo_surface_write_to_png(surface, run->snapshot_path.c_str());
    cairo_surface_destroy(surface);
    g_main_loop_quit(run->loop);
}

// A key press and release as the keyboard would deliver them to the focused view.
void press_key(GtkWidget* view, guint keyval) {
    // Looks up the hardware keycode for the keyval in the display's keymap; the first entry is
    // used, or 0 when the keymap has none.
    GdkDisplay* display = gtk_widget_get_display(view);
    GdkKeymapKey* entries = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &entries,
                                      &count);
    // Each event goes through GTK's normal dispatch to the toplevel window, as a real key would,
    // so the view sees a press followed by a release.
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // The window gets an extra reference because freeing the event drops the one it holds.
        event->key.window =
            GDK_WINDOW(g_object_ref(gtk_widget_get_window(gtk_widget_get_toplevel(view))));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        event->key.hardware_keycode = count > 0 ? static_cast<guint16>(entries[0].keycode) : 0;
        // The seat's keyboard is set as the event's device, as for events that come from hardware.
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    g_free(entries);
}

void on_script_done(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (value == nullptr && cancelled(error)) {
        g_error_free(error);
        return;
    }
    auto* run = static_cast<Run*>(data);
    if (value == nullptr) {
        finish_run(run, std::string("!script failed: ") + error->message);
        g_error_free(error);
        return;
    }
    // The value is converted to its string form, normally the harness's JSON report, and kept as
    // this phase's report.
    gchar* text = jsc_value_to_string(value);
    run->reports.emplace_back(text);
    g_free(text);
    g_object_unref(value);
    // After the first phase of a case with keys, the keys are pressed synchronously and the second
    // phase starts. Its report makes the count 2, so that callback falls through to quitting or to
    // the snapshot.
    if (run->reports.size() == 1 && !run->test->keys.empty()) {
        for (guint key : run->test->keys) press_key(run->view, key);
        run_phase(run, run->test->then);
        return;
    }
    // Without a snapshot path the case ends here; with one, the visible region is captured first,
    // and on_snapshot quits the loop.
    if (run->snapshot_path.empty()) {
        g_main_loop_quit(run->loop);
        return;
    }
    webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, run->cancellable, on_snapshot, run);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* run = static_cast<Run*>(data);
    // Only the first WEBKIT_LOAD_FINISHED starts the script; started also blocks it after a failed
    // load.
    if (event != WEBKIT_LOAD_FINISHED || run->started) return;
    run->started = true;
    run_phase(run, run->test->script);
}

// Marks the case started so no later finished event can run the script, records the failing URI
// and error, and returns TRUE to stop further handlers for the failure.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* run = static_cast<Run*>(data);
    run->started = true;
    finish_run(run, std::string("!load of ") + uri + " failed: " + error->message);
    return TRUE;
}

gboolean on_timeout(gpointer data) {
    auto* run = static_cast<Run*>(data);
    // Zeroed first because returning G_SOURCE_REMOVE destroys the source, and run_case removes
    // only a watchdog id that is still set.
    run->watchdog = 0;
    finish_run(run, "!the case did not finish");
    return G_SOURCE_REMOVE;
}

// Builds a fresh context, view and window for one case and runs the loop until a callback quits
// it. Then it tears everything down and returns the reports: one per phase, or a '!' error text.
// The GTK settings changed here are process-wide, so every case sets both.
std::vector<std::string> run_case(Site& site, const std::string& harness, const Case& test,
                                  const std::string& snapshot_path) {
    // The engine takes the text scale from the desktop's font resolution (96 dpi is 1).
    g_object_set(gtk_settings_get_default(), "gtk-xft-dpi",
                 static_cast<gint>(96 * 1024 * test.text_scale), nullptr);
    // Animations are switched off only for cases that ask for reduced motion, and switched back on
    // for all others.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", !test.reduced_motion,
                 nullptr);
    WebKitWebContext* context =
        webkit_web_context_new_ephemeral();  // nothing written to the user's directories
    // site outlives every case, so no destroy notifier is given.
    webkit_web_context_register_uri_scheme(context, kScheme, serve, &site, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), kScheme);
    // A case without languages gets en-US; the list handed on is NUL-terminated, and its pointers
    // stay valid because languages lives until the function returns.
    const auto languages = test.languages.value_or(std::vector<std::string>{"en-US"});
    std::vector<const gchar*> list;
    for (const auto& language : languages) list.push_back(language.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());

    // qmrCase carries the case's inputs to the harness: navigator_js is inserted as JavaScript
    // source, not quoted, while host and markup go through js_string.
    std::string prefix =
        "const qmrCase = { bridge: " + std::string(test.bridge ? "true" : "false") +
        ", host: " + js_string(site.host) + ", markup: " + js_string(site.markup) +
        ", navigator: " + (test.navigator_js.empty() ? "null" : test.navigator_js) + " };\n";
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected into the top frame at document start, so qmrCase and the harness exist before the
    // page's own script runs.
    WebKitUserScript* script =
        webkit_user_script_new((prefix + harness).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The settings window's size; text_scale_cases rely on it staying fixed while the text grows.
    gtk_window_set_default_size(GTK_WINDOW(window), 620, 650);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    // No window manager hands out the focus here; tell the window it has it, so the page
    // is focused and real key presses reach it.
    gtk_widget_grab_focus(view);
    GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
    focus->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    focus->focus_change.send_event = TRUE;
    focus->focus_change.in = TRUE;
    gtk_widget_send_focus_change(window, focus);
    gdk_event_free(focus);

    // run is a local whose address goes to the signal handlers, the watchdog and every async call,
    // so the cleanup below must cut all of them off before returning.
    Run run;
    run.loop = g_main_loop_new(nullptr, FALSE);
    run.view = view;
    run.test = &test;
    run.snapshot_path = snapshot_path;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &run);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &run);
    // A case that never reports is ended after 60 seconds with a failure, rather than hanging the
    // whole run.
    run.watchdog = g_timeout_add_seconds(60, on_timeout, &run);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kPage);
    g_main_loop_run(run.loop);

    // Cancelling makes any pending script or snapshot callback return without touching run;
    // disconnecting keeps load signals from reaching it while the window is destroyed.
    if (run.watchdog != 0) g_source_remove(run.watchdog);
    g_cancellable_cancel(run.cancellable);
    g_object_unref(run.cancellable);
    g_signal_handlers_disconnect_by_data(view, &run);
    gtk_widget_destroy(window);
    g_main_loop_unref(run.loop);
    g_object_unref(content);
    g_object_unref(context);
    return run.reports;
}

// Reads a harness report: {"checks":N,"failures":[...]}; returns the failure lines.
std::vector<std::string> failures_of_report(const std::string& report) {
    // A text marked with '!' is an error from the runner and becomes one failure, without the
    // mark; an empty report counts as no report.
    if (report.empty() || report[0] == '!')
        return {report.empty() ? "no report" : report.substr(1)};
    JSCContext* js = jsc_context_new();
    JSCValue* parsed = jsc_value_new_from_json(js, report.c_str());
    std::vector<std::string> failures;
    JSCValue* checks = jsc_value_object_get_property(parsed, "checks");
    // A report with zero checks is a failure, so a scenario that asserts nothing cannot pass.
    if (jsc_value_to_int32(checks) == 0) failures.push_back("the case checked nothing");
    JSCValue* list = jsc_value_object_get_property(parsed, "failures");
    JSCValue* length = jsc_value_object_get_property(list, "length");
    // Each entry of the failures array becomes one line, in its string form.
    for (int i = 0, n = jsc_value_to_int32(length); i < n; ++i) {
        JSCValue* item = jsc_value_object_get_property_at_index(list, static_cast<guint>(i));
        gchar* text = jsc_value_to_string(item);
        failures.emplace_back(text);
        g_free(text);
        g_object_unref(item);
    }
    g_object_unref(length);
    g_object_unref(list);
    g_object_unref(checks);
    g_object_unref(parsed);
    g_object_unref(js);
    return failures;
}

std::vector<std::string> failures_of(const std::vector<std::string>& reports) {
    // A case with no report at all fails; a two-phase case contributes the failures of both phases
    // in order.
    if (reports.empty()) return {"no report"};
    std::vector<std::string> failures;
    for (const auto& report : reports)
        for (auto& failure : failures_of_report(report)) failures.push_back(std::move(failure));
    return failures;
}

// ---- the cases ----------------------------------------------------------------------------

std::vector<Case> language_cases() {
    // engine is the engine's preferred-language list, or nullopt for the default; navigator is
    // JavaScript object source for navigator.languages and navigator.language, or empty to leave
    // them alone; expected is the page language the case checks.
    struct Row {
        const char* name;
        std::optional<std::vector<std::string>> engine;
        const char* navigator;
        const char* expected;
    };
    // Going by these rows, only the primary subtag of the first preference counts, whatever its
    // letter case. Languages the page lacks and underscore forms give en. navigator.language
    // decides when the list's first entry is empty.
    const Row rows[] = {
        {"ru-RU", std::vector<std::string>{"ru-RU"}, "", "ru"},
        {"es-419", std::vector<std::string>{"es-419"}, "", "es"},
        {"RU", std::vector<std::string>{"RU"}, "", "ru"},
        {"pt-BR", std::vector<std::string>{"pt-BR"}, "", "en"},
        {"de-DE then ru-RU", std::vector<std::string>{"de-DE", "ru-RU"}, "", "en"},
        {"en-US", std::vector<std::string>{"en-US"}, "", "en"},
        // Only the first preferred language counts, even where the engine reports several.
        {"list de-DE, ru-RU", std::nullopt, "{ languages: ['de-DE', 'ru-RU'], language: 'ru-RU' }",
         "en"},
        {"empty first entry, language es", std::nullopt, "{ languages: [''], language: 'es-ES' }",
         "es"},
        {"ru_RU", std::nullopt, "{ languages: ['ru_RU'], language: 'ru_RU' }", "en"},
        {"no language information", std::nullopt, "{ languages: undefined, language: '' }", "en"},
    };
    std::vector<Case> cases;
    for (const auto& row : rows) {
        Case test;
        test.name = std::string("language: ") + row.name + " gives " + row.expected;
        // With no bridge the page shows its bridge error, which the script checks in the expected
        // language.
        test.bridge = false;
        test.languages = row.engine;
        test.navigator_js = row.navigator;
        // The expected language is spliced in as a JavaScript string; the checks expect 16 marked
        // elements, all changed from the markup for ru and es and none for en.
        test.script = std::string("const lang = '") + row.expected + "';\n" + R"JS(
            t.eq(document.documentElement.lang, lang, "root lang");
            t.eq(t.$("h1").textContent, t.texts[lang].title, "heading");
            t.eq(t.$("[data-i18n=connected]").textContent, t.texts[lang].connected, "connected text with the host");
            t.eq(t.status(), { text: t.texts[lang].bridgeError, error: true }, "status without a bridge");
            t.eq(document.title, "QMR Settings", "document title");
            t.eq(t.$(".eyebrow").textContent, "QMR DESKTOP", "eyebrow");
            const before = t.markupTexts(), after = t.pageTexts();
            t.eq(after.length, 16, "marked elements");
            const changed = after.filter((text, i) => text !== before[i]).length;
            t.eq(changed, lang === "en" ? 0 : 16, "texts changed from the markup");
        )JS";
        cases.push_back(std::move(test));
    }
    return cases;
}

std::vector<Case> load_failure_cases() {
    // Five ways the first state reply can be unusable; each text answers the first bridge call,
    // and every case then expects loadError, all four switches off and disabled, and no save after
    // a click.
    const std::pair<const char*, const char*> replies[] = {
        {"a rejection", "await t.settle(0, false, 'Main window is not available');"},
        {"a reply without settings",
         "await t.settle(0, true, { version: '1.0.1', platform: 'linux' });"},
        {"settings null",
         "await t.settle(0, true, { settings: null, version: '1.0.1', platform: 'linux' });"},
        {"a null reply", "await t.settle(0, true, null);"},
        {"settings without notificationSound",
         "await t.settle(0, true, state({ autostart: true, closeToTray: true, notifications: true "
         "}));"},
    };
    std::vector<Case> cases;
    for (const auto& [name, settle] : replies) {
        // Aggregate initialisation fills name, bridge, languages, navigator_js and script in that
        // order; the settle line is placed before the shared checks.
        cases.push_back(
            {std::string("failed load (") + name +
                 "): loadError; the switches stay off and disabled, a click saves nothing",
             true, std::nullopt, "", settle + std::string(R"JS(
            t.eq(t.status(), { text: "Could not load settings.", error: true }, "status");
            t.eq(t.version(), "", "version line");
            t.eq(t.switches(), [false, false, false, false], "switches");
            t.eq(t.disabled(), [true, true, true, true], "disabled");
            await t.toggle("notifications");
            t.eq(t.switches(), [false, false, false, false], "the click changed no switch");
            t.eq(t.sent(), [["desktop_get_state", null]], "nothing saved");
        )JS")});
    }
    return cases;
}

// Cases with keys give script, then keys, then the second-phase script, positionally. The keys are
// pressed only after the first phase returns, so the second phase waits with t.until for their
// effects.
std::vector<Case> behaviour_cases() {
    // Positional aggregates: after script come keys, then, reduced_motion and text_scale, so the
    // reduced-motion case passes an empty key list and an empty then to reach its flag. As the
    // slices of t.sent() show, t.settle's first argument is the index in t.calls of the bridge
    // call being answered.
    return {
        {"the page, its font and its image load under the policy", true, std::nullopt, "", R"JS(
            const faces = await document.fonts.load("800 16px Manrope");
            t.eq(faces.map((face) => [face.status, face.weight, face.display]), [["loaded", "400 850", "swap"]], "font face");
            t.eq(getComputedStyle(document.body).fontFamily, "Manrope, system-ui, sans-serif", "font list");
            const img = t.$("header img");
            t.eq(img.complete && img.naturalWidth > 0, true, "header image loaded");
            t.eq(getComputedStyle(document.body).backgroundColor, "rgb(7, 10, 15)", "style sheet applied");
            t.eq(t.takeProblems(), [], "nothing blocked or thrown while loading");
            // The policy really is in force: an inline style is refused and reported.
            t.$("main").setAttribute("style", "color: red");
            await t.flush();
            t.eq(getComputedStyle(t.$("main")).color, "rgb(243, 247, 252)", "inline style refused");
            t.eq(t.takeProblems().map((problem) => problem.split(" ")[2]), ["style-src-attr"], "violation reported");
        )JS"},
        {"the Russian page: a loaded Manrope face of its own draws Cyrillic; the Latin face "
         "claims none of it",
         true, std::vector<std::string>{"ru"}, "", R"JS(
            await t.settle(0, true, state(record(false, true, true, true)));
            t.eq(t.$("h1").textContent, t.texts.ru.title, "the Russian page");
            // Whether a face's unicode-range ("U+400-45F, U+2116") holds a code point.
            const claims = (face, code) => face.unicodeRange.split(",").some((part) => {
                const [low, high = low] = part.trim().replace(/^U\+/i, "").split("-").map((hex) => parseInt(hex, 16));
                return code >= low && code <= high;
            });
            const manrope = [...document.fonts].filter((face) => face.family.includes("Manrope"));
            const cyrillic = manrope.filter((face) => claims(face, 0x430));
            const latin = manrope.filter((face) => claims(face, 0x41));
            // The page's own text makes the engine fetch the faces it needs.
            await t.until(() => cyrillic.length > 0 && cyrillic.every((face) => face.status === "loaded"));
            t.eq(cyrillic.map((face) => [face.status, face.weight, face.display]), [["loaded", "400 850", "swap"]], "the face for U+0430");
            t.eq(latin.map((face) => claims(face, 0x430)), [false], "the Latin face does not claim U+0430");
            t.eq(document.fonts.check("800 16px Manrope", "Настройки"), true, "the heading's face is ready");
            // With monospace behind it, Manrope measures like monospace only where it lacks the letters.
            const context = document.createElement("canvas").getContext("2d");
            const width = (font) => {
                context.font = font;
                return context.measureText(t.texts.ru.title).width;
            };
            t.eq(width("800 16px Manrope, monospace") !== width("800 16px monospace"), true, "the heading is drawn in Manrope");
            t.eq(t.takeProblems(), [], "nothing blocked or thrown");
        )JS"},
        {"without a bridge: bridgeError at start; the switches stay off and disabled", false,
         std::nullopt, "", R"JS(
            t.eq(t.status(), { text: "Desktop bridge is unavailable.", error: true }, "status at start");
            t.eq(t.switches(), [false, false, false, false], "switches at start");
            t.eq(t.disabled(), [true, true, true, true], "disabled");
            t.eq(t.version(), "", "version line");
            t.advance(2199);
            t.eq(t.status().text, "Desktop bridge is unavailable.", "shown for 2,200 ms");
            t.advance(1);
            t.eq(t.status(), { text: "", error: true }, "cleared after 2,200 ms, class left alone");
            t.$("[data-open-site]").click();
            await t.flush();
            t.eq(t.status().text, "", "the open button does nothing");
            await t.toggle("closeToTray");
            await t.toggle("autostart");
            t.eq(t.switches(), [false, false, false, false], "clicks change no switch");
            t.eq(t.status(), { text: "", error: true }, "and show nothing");
            t.eq(t.version(), "", "version line still empty");
        )JS"},
        {"before the state has answered the switches are disabled and look it; clicks change "
         "nothing; once it is applied they save the values read",
         true, std::nullopt, "", R"JS(
            t.eq(t.disabled(), [true, true, true, true], "disabled while loading");
            const track = t.$("[data-setting=autostart] + i");
            const row = track.closest("label");
            const look = () => [getComputedStyle(track).opacity, getComputedStyle(row).cursor];
            t.eq(look(), ["0.4", "default"], "dimmed, no pointer");
            for (const key of ["autostart", "closeToTray", "notifications", "notificationSound"])
                await t.toggle(key);
            t.eq(t.switches(), [false, false, false, false], "the clicks changed no switch");
            t.eq(t.sent(), [["desktop_get_state", null]], "nothing saved");
            await t.settle(0, true, state(record(true, false, true, false)));
            t.eq(t.disabled(), [false, false, false, false], "enabled with the state applied");
            t.eq(t.switches(), [true, false, true, false], "the stored settings");
            await Promise.all(track.getAnimations().map((animation) => animation.finished));
            t.eq(look(), ["1", "pointer"], "looks enabled");
            await t.toggle("closeToTray");
            t.eq(t.sent().slice(1), [saveOf(true, true, true, false)], "the save carries the values read");
        )JS"},
        {"before the state has answered the keyboard skips the switches",
         true,
         std::nullopt,
         "",
         R"JS(
            t.eq(document.activeElement, document.body, "nothing focused yet");
        )JS",
         {GDK_KEY_Tab, GDK_KEY_space},
         R"JS(
            // Tab passes the disabled switches to the open button, and Space presses it.
            await t.until(() => t.calls.length > 1);
            t.eq(document.activeElement === t.$("[data-open-site]"), true, "the open button has the focus");
            t.eq(t.sent(), [["desktop_get_state", null], ["desktop_open_path", { path: "/" }]], "no save");
            t.eq(t.switches(), [false, false, false, false], "switches");
        )JS"},
        {"a successful load sets the switches and the version line and saves nothing", true,
         std::nullopt, "", R"JS(
            t.eq(t.sent(), [["desktop_get_state", null]], "one call at start");
            t.eq(t.calls[0].argCount, 1, "called without an argument object");
            t.eq(t.switches(), [false, false, false, false], "off while loading");
            await t.settle(0, true, state(record(true, false, true, false)));
            t.eq(t.switches(), [true, false, true, false], "switches");
            t.eq(t.version(), "Version 1.0.1 - linux", "version line");
            t.eq(t.status(), { text: "", error: false }, "nothing shown on success");
            t.eq(t.calls.length, 1, "applying sends no save");
        )JS"},
        {"the version line in Spanish", true, std::vector<std::string>{"es-ES"}, "", R"JS(
            await t.settle(0, true, state(record(false, false, false, false)));
            t.eq(t.version(), "Versión 1.0.1 - linux", "version line");
        )JS"},
        {"a toggle sends exactly one save with all four switches in order; the reply shows Saved",
         true, std::nullopt, "", R"JS(
            await t.settle(0, true, state(record(false, true, true, true)));
            await t.toggle("autostart");
            t.eq(t.sent().slice(1), [saveOf(true, true, true, true)], "one save");
            t.eq(Object.keys(JSON.parse(t.calls[1].args).settings), ["autostart", "closeToTray", "notifications", "notificationSound"], "key order");
            await t.settle(1, true, record(true, true, true, true));
            t.eq(t.status(), { text: "Saved", error: false }, "status");
            // A click anywhere on the row toggles its switch.
            t.$("[data-setting=notificationSound]").closest("label").querySelector("small").click();
            await t.flush();
            t.eq(t.sent().slice(2), [saveOf(true, true, true, false)], "a click on the explanation saves too");
            t.eq(t.calls.length, 3, "no save from applying the reply");
        )JS"},
        {"a rejected save shows saveError and keeps the user's change", true, std::nullopt, "",
         R"JS(
            await t.settle(0, true, state(record(false, true, true, true)));
            await t.toggle("closeToTray");
            await t.settle(1, false, "Permission denied");
            t.eq(t.status(), { text: "Could not save settings.", error: true }, "status");
            t.eq(t.switches(), [false, false, true, true], "nothing rolled back");
            await t.toggle("notifications");
            await t.settle(2, true, null);
            t.eq(t.status(), { text: "Could not save settings.", error: true }, "an unusable reply fails the save too");
        )JS"},
        {"replies are applied by key: extra, missing, 1/0/null values; never a save", true,
         std::nullopt, "", R"JS(
            await t.settle(0, true, state({ autostart: 1, closeToTray: 0, notifications: null, notificationSound: "yes", theme: "dark" }));
            t.eq(t.switches(), [true, false, false, true], "load reply with true-like and false-like values");
            const steps = [
                // user's toggle, the reply, the switches afterwards
                ["closeToTray", { autostart: true, closeToTray: true, notifications: false, notificationSound: true, extra: false }, [true, true, false, true]],
                ["notifications", { closeToTray: true }, [true, true, true, true]],
                ["autostart", { autostart: 1, closeToTray: 0, notifications: null, notificationSound: 1 }, [true, false, false, true]],
            ];
            for (const [key, reply, expected] of steps) {
                const before = t.calls.length;
                await t.toggle(key);
                await t.settle(before, true, reply);
                t.eq(t.switches(), expected, "after " + JSON.stringify(reply));
                t.eq(t.status(), { text: "Saved", error: false }, "status after " + key);
                t.eq(t.calls.length, before + 1, "one call for the toggle of " + key);
            }
        )JS"},
        {"the status line clears 2,200 ms after the latest status; the error colour goes with the "
         "next one",
         true, std::nullopt, "", R"JS(
            await t.settle(0, true, state(record(false, false, false, false)));
            await t.toggle("autostart");
            await t.settle(1, false, "disk full");
            t.eq(t.status(), { text: "Could not save settings.", error: true }, "error status");
            t.advance(2200);
            t.eq(t.status(), { text: "", error: true }, "cleared, class left alone");
            await t.toggle("autostart");
            await t.settle(2, true, record(false, false, false, false));
            t.eq(t.status(), { text: "Saved", error: false }, "the next normal status drops the error colour");
            t.advance(1000);
            await t.toggle("closeToTray");
            await t.settle(3, true, record(false, true, false, false));
            t.advance(2199);
            t.eq(t.status().text, "Saved", "shown until 2,200 ms after the second status");
            t.advance(1);
            t.eq(t.status().text, "", "then cleared");
            await t.toggle("closeToTray");
            await t.settle(4, false, "x");
            t.advance(500);
            await t.toggle("closeToTray");
            await t.settle(5, true, record(false, true, false, false));
            t.eq(t.status(), { text: "Saved", error: false }, "a newer status replaces an error at once");
        )JS"},
        {"the open button asks for the site root and shows nothing when that fails", true,
         std::nullopt, "", R"JS(
            await t.settle(0, true, state(record(false, true, true, true)));
            t.$("[data-open-site]").click();
            await t.flush();
            t.eq(t.sent().slice(1), [["desktop_open_path", { path: "/" }]], "one call");
            await t.settle(1, false, "Main window is not available");
            t.eq(t.status(), { text: "", error: false }, "nothing shown");
            t.eq(t.switches(), [false, true, true, true], "switches unchanged");
        )JS"},
        {"the keyboard: Tab focuses the first switch and shows the ring, Space toggles and saves",
         true,
         std::nullopt,
         "",
         R"JS(
            await t.settle(0, true, state(record(false, true, true, true)));
            t.eq(document.activeElement, document.body, "nothing focused yet");
        )JS",
         {GDK_KEY_Tab, GDK_KEY_space},
         R"JS(
            await t.until(() => t.calls.length > 1);
            const box = t.$("[data-setting=autostart]");
            t.eq(document.activeElement === box, true, "the first switch has the focus");
            t.eq(box.matches(":focus-visible"), true, "keyboard focus is visible");
            await Promise.all(box.nextElementSibling.getAnimations().map((animation) => animation.finished));
            t.eq(getComputedStyle(box.nextElementSibling).boxShadow, "rgba(93, 155, 246, 0.22) 0px 0px 0px 3px", "focus ring on the track");
            t.eq(t.sent().slice(1), [saveOf(true, true, true, true)], "Space toggled and saved");
        )JS"},
        {"motion: switches move with their transitions", true, std::nullopt, "", R"JS(
            t.eq(matchMedia("(prefers-reduced-motion: reduce)").matches, false, "no preference");
            const track = t.$("[data-setting=autostart] + i");
            t.eq([getComputedStyle(track).transitionDuration, getComputedStyle(track).transitionTimingFunction], ["0.16s", "ease"], "track");
            t.eq([getComputedStyle(track, "::after").transitionDuration, getComputedStyle(track, "::after").transitionTimingFunction], ["0.16s", "cubic-bezier(0.16, 1, 0.3, 1)"], "knob");
        )JS"},
        {"reduced motion: no transition anywhere",
         true,
         std::nullopt,
         "",
         R"JS(
            t.eq(matchMedia("(prefers-reduced-motion: reduce)").matches, true, "preference seen");
            const moving = [];
            for (const element of document.querySelectorAll("*")) {
                for (const pseudo of [null, "::before", "::after"]) {
                    const duration = getComputedStyle(element, pseudo).transitionDuration;
                    if (duration.split(",").some((part) => parseFloat(part) > 0)) moving.push(element.tagName + (pseudo || ""));
                }
            }
            t.eq(moving, [], "elements with a transition");
        )JS",
         {},
         "",
         true},
        {"save replies apply in order of arrival", true, std::nullopt, "", R"JS(
            await t.settle(0, true, state(record(false, false, true, true)));
            await t.toggle("autostart");
            await t.toggle("closeToTray");
            t.eq(t.sent().slice(1), [saveOf(true, false, true, true), saveOf(true, true, true, true)], "each toggle saves its own moment");
            await t.settle(2, true, record(true, true, true, true));
            await t.settle(1, true, record(true, false, true, true));
            t.eq(t.switches(), [true, false, true, true], "the reply that arrived last decides");
            t.eq(t.calls.length, 3, "no save from applying");
        )JS"},
    };
}

// Large Text: the window keeps its 620 x 650 while the text grows, so the page must fit its
// width and let the user scroll to its foot; at the default scale it neither scrolls nor moves.
std::vector<Case> text_scale_cases() {
    // Three scales times two languages make six cases; only scale 1.0 expects the document height
    // to equal the window's.
    std::vector<Case> cases;
    for (double scale : {1.0, 1.25, 1.5}) {
        for (const char* language : {"en", "ru"}) {
            // fits is spliced into both phases as a JavaScript boolean literal.
            const std::string fits = scale == 1.0 ? "true" : "false";
            // std::to_string gives six decimals, so substr(0, 4) turns 1.250000 into 1.25 and
            // 1.000000 into 1.00 in the name.
            Case test{std::string("text scale ") + std::to_string(scale).substr(0, 4) + " (" +
                          language + "): " +
                          (scale == 1.0 ? "everything fits, nothing scrolls"
                                        : "the width fits; End scrolls the footer into view"),
                      true, std::vector<std::string>{language}, "", R"JS(
            const fits = )JS" + fits + R"JS(;
            await t.settle(0, true, state(record(false, true, true, true)));
            await document.fonts.ready;
            const root = document.scrollingElement;
            const past = [];
            for (const element of document.body.querySelectorAll("*")) {
                const box = element.getBoundingClientRect();
                if (box.width > 0 && (box.left < 0 || box.right > root.clientWidth + 0.5))
                    past.push(`${element.tagName}.${element.className} ${box.left}..${box.right}`);
            }
            t.eq(past, [], `elements past the edges of ${root.clientWidth} px`);
            t.eq(root.scrollWidth, root.clientWidth, "document width");
            t.eq(root.scrollHeight === root.clientHeight, fits, "the document height is the window's");
        )JS"};
            // End is pressed after the first phase. The second phase waits until the footer is in
            // view and, unless everything fits, scrolled. It allows 0.5 px for fractional layout.
            test.keys = {GDK_KEY_End};
            test.then = R"JS(
            const fits = )JS" +
                        fits + R"JS(;
            const root = document.scrollingElement;
            const footer = ["[data-version]", "[data-open-site]", "[data-save-state]"].map(t.$);
            const shown = () => footer.every((element) => {
                const box = element.getBoundingClientRect();
                return box.top >= 0 && box.bottom <= root.clientHeight + 0.5;
            });
            await t.until(() => shown() && (fits || root.scrollTop > 0));
            t.eq(shown(), true, "version line, open button and status line in view");
            t.eq(root.scrollTop > 0, !fits, "scrolled");
            t.eq(root.scrollLeft, 0, "never sideways");
        )JS";
            // Applied in run_case as the font resolution, so the window stays 620 x 650 while the
            // text grows.
            test.text_scale = scale;
            cases.push_back(std::move(test));
        }
    }
    return cases;
}

// For looking at the page: one picture per language, switches partly on, a save shown
// and keyboard focus on the first switch.
int take_screenshots(Site& site, const std::string& harness, const std::string& dir) {
    // Becomes 1 if any language's case reports a failure; each picture's path is printed either
    // way.
    int status = 0;
    for (const char* language : {"en", "ru", "es"}) {
        // Passing a path to run_case makes on_script_done take the snapshot after this script's
        // report, so the picture shows the page as the script leaves it.
        Case shot{language, true, std::vector<std::string>{language}, "", R"JS(
            await t.settle(0, true, state(record(false, true, true, false)));
            await t.toggle("notificationSound");
            await t.settle(1, true, record(false, true, true, true));
            t.$("[data-setting=autostart]").focus();
            await document.fonts.ready;
            t.eq(document.fonts.check("800 16px Manrope"), true, "font ready");
            await new Promise((resolve) => requestAnimationFrame(() => t.later(resolve, 500)));  // let the switches finish moving
        )JS"};
        const std::string path = dir + "/settings-" + language + ".png";
        // A screenshot case is checked like any other, so a failed settle or font check is
        // reported with its language.
        for (const auto& failure : failures_of(run_case(site, harness, shot, path))) {
            std::fprintf(stderr, "%s: %s\n", language, failure.c_str());
            status = 1;
        }
        std::printf("%s\n", path.c_str());
    }
    return status;
}

}  // namespace

// Exit codes: 2 for a usage error or an unreadable input, 1 if any case fails, 0 otherwise.
int main(int argc, char** argv) {
    // Each case sets its own text scale; the environment's would multiply it. A look at the
    // pages (--screenshots) keeps it.
    bool screenshots = false;
    // This scan runs before gtk_init, so GDK_DPI_SCALE is already gone when GTK starts; it matches
    // --screenshots anywhere in argv.
    for (int i = 1; i < argc; ++i)
        screenshots = screenshots || std::string(argv[i]) == "--screenshots";
    if (!screenshots) g_unsetenv("GDK_DPI_SCALE");
    gtk_init(&argc, &argv);
    Options options;
    // Arguments are read as key and value pairs; an unknown key skips its value, and a last
    // argument with no value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--web-dir")
            options.web_dir = argv[i + 1];
        else if (key == "--harness")
            options.harness = argv[i + 1];
        else if (key == "--site-origin")
            options.site_origin = argv[i + 1];
        else if (key == "--screenshots")
            options.screenshots = argv[i + 1];
    }
    if (options.web_dir.empty() || options.harness.empty() || options.site_origin.empty()) {
        std::fprintf(
            stderr,
            "usage: %s --web-dir DIR --harness FILE --site-origin ORIGIN [--screenshots DIR]\n",
            argv[0]);
        return 2;
    }
    Site site = load_site(options);
    const std::string harness = read_file(options.harness);

    // Screenshot mode runs only its own three cases and none of the checks below.
    if (!options.screenshots.empty()) return take_screenshots(site, harness, options.screenshots);

    // Cases run in this order, each in a fresh engine but sharing the process-wide GTK settings
    // that run_case sets per case.
    std::vector<Case> cases = language_cases();
    for (auto& test : load_failure_cases()) cases.push_back(std::move(test));
    for (auto& test : behaviour_cases()) cases.push_back(std::move(test));
    for (auto& test : text_scale_cases()) cases.push_back(std::move(test));

    int passed = 0, failed = 0;
    for (auto& test : cases) {
        auto failures = failures_of(run_case(site, harness, test, ""));
        // Missing files are charged to the case that requested them and then cleared, so the next
        // case starts with none.
        for (const auto& path : site.missing)
            failures.push_back("requested a missing file: " + path);
        site.missing.clear();
        if (failures.empty()) {
            ++passed;
            std::printf("ok   %s\n", test.name.c_str());
        } else {
            ++failed;
            std::printf("FAIL %s\n", test.name.c_str());
            for (const auto& failure : failures) std::printf("     %s\n", failure.c_str());
        }
        // Flushed after each case so progress shows even when the output is piped.
        std::fflush(stdout);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
