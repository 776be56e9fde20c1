/*
 * Drives core_commands::handle the way the bridge would, for the page of view 7 in the window
 * "settings", against a fresh AppCore for each test. Every resolve and reject is recorded.
 * Commands the core does not own come back unhandled with no answer, and those it owns get exactly
 * one. The event commands are traced through to the core's EventBus: what native listeners hear,
 * what page listeners are stored under the calling view, and what is refused when the pages cannot
 * be reached. Bad arguments are checked to be refused before any listener runs or is added.
 */
#include <gtest/gtest.h>

#include "shell/core.hpp"
#include "shell/core_commands.hpp"
#include "shell/events.hpp"

namespace shell = qmr::shell;
using nlohmann::json;

namespace {

// Keeps every answer in arrival order as (resolved?, value), so a test can tell a resolve from a
// reject and count how many answers one call produced.
struct RecordedReply : shell::InvokeReply {
    std::vector<std::pair<bool, json>> answers;
    void resolve(json value) override { answers.emplace_back(true, std::move(value)); }
    void reject(json error) override { answers.emplace_back(false, std::move(error)); }
};

class CoreCommands : public ::testing::Test {
  protected:
    // Builds a core with one task thread and a fixed identity, so the app commands have known
    // answers: version 1.0.1 and name QMR. Passing false clears this_thread_is_main, which the
    // emit test uses to get a core whose pages cannot be reached.
    static std::shared_ptr<shell::AppCore> make_core(bool with_main_thread = true) {
        shell::CoreParts parts;
        parts.this_thread_is_main = with_main_thread;
        parts.context.configuration.app_identifier = "com.example.test";
        parts.context.package_identity.product_name = "QMR";
        parts.context.package_identity.version = *qmr::context::Version::parse("1.0.1");
        parts.task_threads = 1;
        return shell::AppCore::create(std::move(parts));
    }

    // Runs one call from the page of view 7 in window "settings": (handled, the one answer).
    std::pair<bool, std::pair<bool, json>> call(std::string command,
                                                std::variant<json, shell::Bytes> payload) {
        auto reply = std::make_shared<RecordedReply>();
        shell::Invoke invoke{std::move(command), std::move(payload), "settings",
                             "settings",         core->handle(),     reply};
        // The pair is the calling view's id and its window label; the listen test checks that the
        // stored page listener carries view 7.
        bool handled = shell::core_commands::handle(core, {7, "settings"}, invoke);
        // A command the core does not own must leave the reply untouched, so the bridge can still
        // answer it.
        if (!handled) {
            EXPECT_TRUE(reply->answers.empty());
            return {false, {}};
        }
        // A handled command answers exactly once. If it answered not at all, the expectation fails
        // and a default pair is returned instead of reading the empty vector.
        EXPECT_EQ(reply->answers.size(), 1u);
        return {true, reply->answers.empty() ? std::pair<bool, json>{} : reply->answers[0]};
    }

    // Each test starts from its own core with a main thread; a test may replace it before its
    // first call.
    std::shared_ptr<shell::AppCore> core = make_core();
};

TEST_F(CoreCommands, AppIdentity) {
    // Version and name come from the package identity and the identifier from the configuration.
    // These commands take no arguments, so a bytes payload is answered as well as a JSON one.
    EXPECT_EQ(call("plugin:app|version", json::object()).second, std::pair(true, json("1.0.1")));
    EXPECT_EQ(call("plugin:app|name", json::object()).second, std::pair(true, json("QMR")));
    EXPECT_EQ(call("plugin:app|identifier", shell::Bytes{}).second,
              std::pair(true, json("com.example.test")));
}

TEST_F(CoreCommands, UnknownCommandsAreLeftToTheBridge) {
    // Unhandled cases: unknown commands in namespaces the core serves, namespaces it does not
    // serve, a plugin name with no `|`, and names without the `plugin:` prefix.
    for (const char* name :
         {"plugin:app|bundle_type", "plugin:event|emit_all", "plugin:window|title",
          "plugin:__channel|fetch", "plugin:event", "event|emit"})
        EXPECT_FALSE(call(name, json::object()).first) << name;
}

TEST_F(CoreCommands, EmitReachesNativeListenersWithThePayloadText) {
    std::vector<std::string> seen;
    core->events().listen_any("deep-link://new-url",
                              [&](const shell::Event& e) { seen.push_back(e.payload); });
    auto [handled, answer] = call(
        "plugin:event|emit", json{{"event", "deep-link://new-url"}, {"payload", {"qmr://open"}}});
    EXPECT_TRUE(handled);
    EXPECT_EQ(answer, std::pair(true, json(nullptr)));
    // emit_to reaches the app's native listeners both for the App target and for the window label
    // "main". A missing payload arrives as the text null, and the number 3 as 3.
    call("plugin:event|emit_to",
         json{{"target", {{"kind", "App"}}}, {"event", "deep-link://new-url"}});
    call("plugin:event|emit_to",
         json{{"target", "main"}, {"event", "deep-link://new-url"}, {"payload", 3}});
    EXPECT_EQ(seen, (std::vector<std::string>{R"(["qmr://open"])", "null", "3"}));
}

TEST_F(CoreCommands, AnEmitThatCannotReachThePagesIsAnError) {
    // No main thread, as once the loop has ended: the pages' share of an event cannot go there.
    core = make_core(false);
    int native = 0;
    core->events().listen_any("e", [&](const shell::Event&) { ++native; });
    const std::string ended = "the event loop has ended";
    struct Case {
        const char* command;
        json payload;
        std::pair<bool, json> answer;
    };
    // Every target except App also needs the pages, so it is rejected with the loop-ended message;
    // App alone is answered with null.
    const std::vector<Case> cases = {
        {"plugin:event|emit", json{{"event", "e"}}, {false, json(ended)}},
        {"plugin:event|emit_to", json{{"target", "main"}, {"event", "e"}}, {false, json(ended)}},
        {"plugin:event|emit_to",
         json{{"target", {{"kind", "Any"}}}, {"event", "e"}},
         {false, json(ended)}},
        // Only for the app's own listeners: nothing goes to the main thread.
        {"plugin:event|emit_to",
         json{{"target", {{"kind", "App"}}}, {"event", "e"}},
         {true, json(nullptr)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.command, c.payload).second, c.answer) << c.command << " " << c.payload;
    EXPECT_EQ(native, 4);  // the native listeners heard each one

    // The AppHandle's own emit and emit_to follow the same rule and return qmr::fail with the same
    // message.
    shell::AppHandle app = core->handle();
    EXPECT_EQ(app.emit("e", 1), qmr::fail(ended));
    EXPECT_EQ(app.emit_to("main", "e", 1), qmr::fail(ended));
}

// Each error is matched by prefix with starts_with, so a case may give the whole message or only
// its start. A JSON array counts as lacking the key, and a bytes payload is refused where named
// values are needed. An event name fails when it is not a string, holds a space, or is 257
// characters long.
TEST_F(CoreCommands, BadArgumentsAreRefusedBeforeAnythingHappens) {
    int calls = 0;
    core->events().listen_any("e", [&](const shell::Event&) { ++calls; });
    struct Case {
        const char* command;
        std::variant<json, shell::Bytes> payload;
        std::string error;
    };
    const Case cases[] = {
        {"plugin:event|emit", json::object(),
         "invalid args `event` for command `emit`: command emit missing required key event"},
        {"plugin:event|emit", json::array({"e"}),
         "invalid args `event` for command `emit`: command emit missing required key event"},
        {"plugin:event|emit", shell::Bytes{{1, 2}},
         "invalid args `event` for command `emit`: command emit expected a value for key event but "
         "the IPC call used a bytes payload"},
        {"plugin:event|emit", json{{"event", 5}}, "invalid args `event` for command `emit`"},
        {"plugin:event|emit", json{{"event", "a b"}}, "invalid args `event` for command `emit`"},
        {"plugin:event|emit_to", json{{"event", "e"}},
         "invalid args `target` for command `emit_to`: command emit_to missing required key "
         "target"},
        {"plugin:event|emit_to", json{{"event", "e"}, {"target", {{"kind", "Nowhere"}}}},
         "invalid args `target` for command `emit_to`"},
        {"plugin:event|listen", json{{"event", "e"}},
         "invalid args `handler` for command `listen`: command listen missing required key "
         "handler"},
        {"plugin:event|listen", json{{"event", "e"}, {"handler", -1}},
         "invalid args `handler` for command `listen`"},
        {"plugin:event|unlisten", json{{"eventId", "1"}},
         "invalid args `eventId` for command `unlisten`"},
        {"plugin:event|listen", json{{"event", std::string(257, 'e')}, {"handler", 1}},
         "invalid args `event` for command `listen`: expected an event name of at most 256 "
         "letters, digits, `-`, `/`, `:` and `_`"},
        {"plugin:event|emit", json{{"event", std::string(257, 'e')}},
         "invalid args `event` for command `emit`: expected an event name of at most 256 "},
    };
    for (const auto& c : cases) {
        auto [handled, answer] = call(c.command, c.payload);
        EXPECT_TRUE(handled) << c.error;
        EXPECT_FALSE(answer.first) << c.error;
        ASSERT_TRUE(answer.second.is_string()) << c.error;
        EXPECT_TRUE(answer.second.get<std::string>().starts_with(c.error)) << answer.second;
    }
    // Refusals have no effect: no native listener ran and no page listener was stored for "e".
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(core->events().page_listeners("e").empty());
}

TEST_F(CoreCommands, ListenAndUnlistenOwnPageListenersOnly) {
    auto native = core->events().listen_any("e", [](const shell::Event&) {});
    auto [handled, answer] = call("plugin:event|listen", json{{"event", "e"}, {"handler", 42}});
    ASSERT_TRUE(handled && answer.first && answer.second.is_number_unsigned());
    // listen answers an unsigned id. The stored page listener keeps that id, the calling view and
    // the handler number the page gave.
    auto id = answer.second.get<std::uint32_t>();
    auto listeners = core->events().page_listeners("e");
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0].id, id);
    EXPECT_EQ(listeners[0].view, 7u);
    EXPECT_EQ(listeners[0].handler, 42u);

    // The app's own listener is not the page's to remove.
    EXPECT_EQ(call("plugin:event|unlisten", json{{"event", "e"}, {"eventId", native}}).second,
              std::pair(true, json(nullptr)));
    // Unlisten with the id of the app's own listener was answered with null rather than an error.
    // A native listener added afterwards is still reached by an emit on "e".
    int native_calls = 0;
    core->events().listen_any("e", [&](const shell::Event&) { ++native_calls; });
    core->events().emit_native("e", "0");
    EXPECT_EQ(native_calls, 1);

    // The page's own id does remove its listener, leaving none for "e".
    call("plugin:event|unlisten", json{{"event", "e"}, {"eventId", id}});
    EXPECT_TRUE(core->events().page_listeners("e").empty());
}

TEST_F(CoreCommands, ListenBeyondThePagesBoundIsRefused) {
    // Fills the page's bound, giving each listen its own handler number. The next listen is
    // refused with a message naming the bound, and the count stays at kMaxPageListeners.
    for (std::size_t i = 0; i < shell::EventBus::kMaxPageListeners; ++i)
        ASSERT_TRUE(call("plugin:event|listen", json{{"event", "e"}, {"handler", i}}).second.first);
    EXPECT_EQ(call("plugin:event|listen", json{{"event", "e"}, {"handler", 1}}).second,
              std::pair(false, json("too many event listeners: a page may have at most 256")));
    EXPECT_EQ(core->events().page_listeners("e").size(), shell::EventBus::kMaxPageListeners);
}

}  // namespace
