// Drives the bridge for the end-to-end cases: the generated context (grants, injected scripts,
// policy) whose embedded pages gain a few test pages, windows from the command line, fixture
// commands, and native listeners that print what they receive.
//
//   qmr_bridge_fixture [--window LABEL (--local PATH | --url URL)]...
//
// Commands: desktop_get_state, echo, drop_unanswered, answer_twice, reply_from_worker, reply_late,
// hold (answered "released" at the next release request).
// Requests on stdin: close LABEL; emit NAME JSON; emit-to LABEL NAME JSON (from a worker);
// emit-many COUNT NAME SIZE (COUNT events whose payload is a string of SIZE bytes, one per turn
// of the main loop, from the main thread); held (how many calls are held); release.
// Output lines: "ready", "event NAME PAYLOAD on main|worker", "late reply sent", "ok …",
// "held N", "released N".
#include <brotli/encode.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fatal.hpp"
#include "context/assets.hpp"
#include "context/context.hpp"
#include "fixture_support.hpp"
#include "shell/application.hpp"
#include "shell/invoke.hpp"
#include "shell/window.hpp"

namespace shell = qmr::shell;
using nlohmann::json;

namespace {

using qmr::e2e::say;

// Test pages served next to the real ones. The nonce page's inline script carries the
// placeholder, so it runs only with the nonce its response's policy names.
const std::pair<const char*, const char*> kTestAssets[] = {
    {"/nonce.html",
     "<!doctype html><html><head><title>nonce</title>"
     "<script nonce=\"__QMR_SCRIPT_NONCE__\">window.withNonce = true;</script>"
     "<script>window.withoutNonce = true;</script>"
     "</head><body><p id=\"n\">nonce page</p></body></html>"},
    {"/probe.html",
     "<!doctype html><html><head><title>probe</title>"
     "<script src=\"probe.js\"></script></head><body>probe</body></html>"},
    {"/probe.js", "window.bridgeAtStart = typeof window.desktopBridge;"},
    {"/docs/index.html", "<!doctype html><title>docs</title>"},
};

std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_TEXT, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                               out.data()))
        qmr::fatal_stop("brotli compression failed");
    out.resize(size);
    return out;
}

qmr::context::EmbeddedAssetTable fixture_assets() {
    static std::vector<std::vector<std::uint8_t>> storage;
    static const qmr::context::EmbeddedAssetTable generated = qmr::context::generated_asset_table();
    std::map<std::string, qmr::context::EmbeddedAssetTable::Bytes, std::less<>> assets;
    for (const auto& [path, bytes] : generated.iter()) assets.emplace(path, bytes);
    for (const auto& [path, text] : kTestAssets) {
        storage.push_back(compress(text));
        assets.emplace(path, storage.back());
    }
    return qmr::context::EmbeddedAssetTable(std::move(assets), generated.global_hashes(), {});
}

// The replies of "hold" calls, answered at the next release request.
std::mutex held_mutex;
std::vector<std::shared_ptr<shell::InvokeReply>> held_replies;

bool handle_command(shell::Invoke& call) {
    const std::string& name = call.command;
    auto reply = call.reply;
    if (name == "desktop_get_state") {
        reply->resolve(json{{"fixture", true}, {"window", call.window_label}});
    } else if (name == "echo") {
        if (const auto* bytes = std::get_if<shell::Bytes>(&call.payload))
            reply->resolve(json{{"bytes", bytes->data}});
        else
            reply->resolve(json{{"json", std::get<json>(call.payload)}});
    } else if (name == "drop_unanswered") {
        // Claims the call and drops its reply unanswered.
    } else if (name == "answer_twice") {
        reply->resolve("first");
        reply->resolve("second");
        reply->reject("third");
    } else if (name == "reply_from_worker") {
        call.app.spawn([reply] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            reply->resolve("from worker");
        });
    } else if (name == "hold") {
        std::lock_guard lock(held_mutex);
        held_replies.push_back(reply);
    } else if (name == "reply_late") {
        call.app.spawn([reply] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            reply->resolve("late");
            say("late reply sent");
        });
    } else {
        return false;
    }
    return true;
}

void listen(shell::AppHandle& app, const char* name) {
    app.listen_any(name, [](const shell::Event& event) {
        bool on_main = g_main_context_is_owner(g_main_context_default());
        say("event " + event.name + " " + event.payload + (on_main ? " on main" : " on worker"));
    });
}

// What is left of an emit-many request.
struct Burst {
    shell::AppHandle app;
    std::string name;
    json payload;
    long left = 0;
    std::string request;
};

gboolean emit_one(gpointer data) {
    auto* burst = static_cast<Burst*>(data);
    if (burst->left > 0) {
        auto sent = burst->app.emit(burst->name, burst->payload);
        if (!sent) {
            say("error " + burst->request + ": " + sent.error());
            return G_SOURCE_REMOVE;
        }
    }
    if (--burst->left > 0) return G_SOURCE_CONTINUE;
    say("ok " + burst->request);
    return G_SOURCE_REMOVE;
}

void serve(shell::AppHandle app, const std::string& request) {
    std::istringstream words(request);
    std::string verb;
    words >> verb;
    if (verb == "close") {
        std::string label;
        words >> label;
        auto window = app.get_window(label);
        auto closed = window ? window->close() : qmr::Result<void>(qmr::fail("no window"));
        say(closed ? "ok " + request : "error " + request + ": " + closed.error());
    } else if (verb == "emit" || verb == "emit-to") {
        std::string label, name, payload;
        if (verb == "emit-to") words >> label;
        words >> name;
        std::getline(words >> std::ws, payload);
        app.spawn([app, verb, label, name, payload, request] {
            json value = json::parse(payload, nullptr, false);
            auto sent = verb == "emit" ? app.emit(name, value) : app.emit_to(label, name, value);
            say(sent ? "ok " + request : "error " + request + ": " + sent.error());
        });
    } else if (verb == "emit-many") {
        long count = 0;
        std::size_t size = 0;
        std::string name;
        words >> count >> name >> size;
        // Idle priority: the engine's own work (sending each call to the page) comes first.
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, emit_one,
                        new Burst{app, name, json(std::string(size, 'x')), count, request},
                        [](gpointer data) { delete static_cast<Burst*>(data); });
    } else if (verb == "held") {
        std::lock_guard lock(held_mutex);
        say("held " + std::to_string(held_replies.size()));
    } else if (verb == "release") {
        std::vector<std::shared_ptr<shell::InvokeReply>> replies;
        {
            std::lock_guard lock(held_mutex);
            replies.swap(held_replies);
        }
        for (const auto& reply : replies) reply->resolve("released");
        say("released " + std::to_string(replies.size()));
    } else {
        say("error " + request + ": unknown request");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<shell::WindowConfig> windows;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i], value = argv[i + 1];
        if (option == "--window") {
            shell::WindowConfig config;
            config.label = value;
            config.title = value;
            windows.push_back(std::move(config));
        } else if (option == "--local" && !windows.empty()) {
            windows.back().page = shell::LocalPage{value};
        } else if (option == "--url" && !windows.empty()) {
            auto url = qmr::url::parse(value);
            if (!url) qmr::fatal_stop("not a URL: " + value);
            windows.back().page = shell::RemotePage{*url};
        } else {
            qmr::fatal_stop("unknown option " + option);
        }
    }

    shell::Builder builder;
    builder.invoke_handler(handle_command);
    builder.setup([windows = std::move(windows)](shell::App& app) mutable -> qmr::Result<void> {
        shell::AppHandle handle = app.handle();
        listen(handle, "deep-link://new-url");
        listen(handle, "ping");
        for (auto& config : windows) {
            auto created = handle.create_window(std::move(config));
            if (!created) return qmr::fail(created.error());
        }
        say("ready");
        qmr::e2e::serve_stdin_lines([handle](const std::string& line) { serve(handle, line); });
        return {};
    });

    auto app = std::move(builder).build(qmr::context::build_context(fixture_assets()));
    if (!app) qmr::fatal_stop("error while running QMR: " + app.error());
    app->run();
}
