/*
 * Tests `dispatch_command`, which maps an invoke's command name to a desktop command, decodes its
 * arguments and answers through the invoke's reply. The `Dispatcher` fixture wires a headless app
 * to a temporary configuration root, a temporary HOME, a login-start service and a notification
 * service. `call` dispatches one command and hands back a `RecordingReply`. The tests cover exact
 * name matching, argument errors raised before any effect, and the order of a settings save. That
 * order is the login-start entry first, then the settings file, then the in-memory state, so a
 * failure stops the later steps. Further tests cover URL and path checks and replies answered from
 * another thread.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lib/commands.hpp"
#include "lib/settings.hpp"
#include "lib/settings_file.hpp"
#include "temp_config.hpp"

namespace qmr {
namespace {

using Json = nlohmann::json;
namespace services = shell::services;

// Records the one answer a command gives.
class RecordingReply : public shell::InvokeReply {
  public:
    // `answers` counts every reply, so a test can tell one answer from none or two.
    void resolve(Json value) override {
        ++answers;
        resolved = std::move(value);
    }
    void reject(Json error) override {
        ++answers;
        rejected = std::move(error);
    }
    // The raw text is kept for byte-exact comparison, then parsed and passed to `resolve`, so
    // `answers` rises once and `resolved` is also set.
    void resolve_json_text(std::string_view text) override {
        resolved_text = std::string(text);
        resolve(Json::parse(text));
    }

    int answers = 0;
    std::optional<Json> resolved;
    std::optional<std::string> resolved_text;
    std::optional<Json> rejected;
};

// Sets an environment variable for the lifetime of the object.
class EnvironmentValue {
  public:
    // `name_` keeps the pointer it is given, so the name must outlive the object. Every use here
    // passes a string literal.
    EnvironmentValue(const char* name, const std::string& value) : name_(name) {
        if (const char* old = ::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentValue() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> previous_;
};

// The fields are in the JSON member order autostart, closeToTray, notifications,
// notificationSound. So by default autostart is off and the other three are on.
constexpr DesktopSettings kDefaults{false, true, true, true};
constexpr const char* kDefaultsJson =
    R"({"autostart":false,"closeToTray":true,"notifications":true,"notificationSound":true})";

context::ApplicationContext dispatcher_context() {
    context::ApplicationContext app_context = testing::test_context();
    // The product name "QMR" matches the file name `autostart_entry()` expects, QMR.desktop.
    app_context.package_identity.product_name = "QMR";
    return app_context;
}

class Dispatcher : public ::testing::Test {
  protected:
    // `manage` returns the app, so the calls chain. `initialise` runs for login_start only;
    // `notifications` stays uninitialised so the notify tests see it refuse.
    Dispatcher() {
        test_app.manage(login_start).manage(notifications);
        (void)login_start->initialise(app);
        // The login-start service makes the autostart directory only, not its parent.
        std::filesystem::create_directories(home.root() / "home" / ".config");
    }

    // Each call gets a new reply object. `dispatch_command` returns whether the name was
    // recognised, and that result must equal `expect_handled`.
    std::shared_ptr<RecordingReply> call(std::string command,
                                         std::variant<Json, shell::Bytes> payload,
                                         bool expect_handled = true) {
        auto reply = std::make_shared<RecordingReply>();
        shell::Invoke invoke{
            std::move(command), std::move(payload), "settings", "settings", app, reply};
        EXPECT_EQ(dispatch_command(invoke), expect_handled) << invoke.command;
        return reply;
    }

    AppState& state() { return app.state<AppState>(); }
    std::filesystem::path autostart_entry() const {
        return home.root() / "home" / ".config" / "autostart" / "QMR.desktop";
    }

    // Declaration order is required. `home` must exist before HOME points inside it, and
    // `test_app` must exist before its handle is taken. In reverse destruction HOME is restored
    // before the directory is removed.
    testing::TempConfigHome home;
    EnvironmentValue home_variable{"HOME", (home.root() / "home").string()};
    testing::TestApp test_app{dispatcher_context()};
    shell::AppHandle app = test_app.handle();
    std::shared_ptr<services::LoginStart> login_start =
        std::make_shared<services::LoginStart>(std::vector<std::string>{"--autostart"});
    std::shared_ptr<services::Notifications> notifications =
        std::make_shared<services::Notifications>();
};

TEST_F(Dispatcher, UnknownNamesAreLeftUnanswered) {
    // Matching is exact and case-sensitive, with no trimming and no prefix match. An unknown name
    // returns false and leaves the reply untouched.
    for (const std::string name :
         {"", "desktop_", "Desktop_get_state", "desktop_get_state ", " desktop_get_state",
          "desktop_get", "desktop_get_statex", "desktop_notifx", "desktop_save_settingz",
          "DESKTOP_NOTIFY", "desktop_open_paths", "get_state"}) {
        const auto reply = call(name, Json::object(), false);
        EXPECT_EQ(reply->answers, 0) << name;
    }
}

TEST_F(Dispatcher, GetStateWithAnyPayload) {
    // The expected text fixes the member order: settings, version, platform.
    const std::string expected = std::string(R"({"settings":)") + kDefaultsJson +
                                 R"(,"version":"1.0.1","platform":"linux"})";
    // The payload is ignored, whatever its JSON type and even when it is bytes.
    const std::vector<std::variant<Json, shell::Bytes>> payloads = {
        Json::object(), Json(nullptr), Json("text"), Json::array({1, 2}), shell::Bytes{{1, 2, 3}}};
    for (const auto& payload : payloads) {
        const auto reply = call("desktop_get_state", payload);
        EXPECT_EQ(reply->answers, 1);
        ASSERT_TRUE(reply->resolved_text.has_value());
        EXPECT_EQ(*reply->resolved_text, expected);
    }

    // The reply reflects the settings held in `AppState`, not the file, since nothing is written
    // here.
    state().store_settings({true, false, false, true});
    const auto reply = call("desktop_get_state", Json::object());
    ASSERT_TRUE(reply->resolved.has_value());
    EXPECT_EQ((*reply->resolved)["settings"],
              Json::parse(R"({"autostart":true,"closeToTray":false,"notifications":false,)"
                          R"("notificationSound":true})"));
}

TEST(StateToJson, MembersInOrder) {
    DesktopState state;
    state.settings = {true, true, false, false};
    state.version = "2.0.0-rc.1+build.7";
    // The version string passes through verbatim, including its pre-release and build parts.
    EXPECT_EQ(state_to_json(state),
              R"({"settings":{"autostart":true,"closeToTray":true,"notifications":false,)"
              R"("notificationSound":false},"version":"2.0.0-rc.1+build.7","platform":"linux"})");
}

struct ArgumentCase {
    std::string command;
    std::variant<Json, shell::Bytes> payload;
    std::string error;
};

TEST_F(Dispatcher, ArgumentFailuresRejectBeforeTheBodyRuns) {
    // Each error begins with the argument key and the command name, and the decoder's message
    // follows.
    const std::string save = "invalid args `settings` for command `desktop_save_settings`: ";
    const std::string title = "invalid args `title` for command `desktop_notify`: ";
    const std::string body = "invalid args `body` for command `desktop_notify`: ";
    const std::string path = "invalid args `path` for command `desktop_notify`: ";
    const std::string open = "invalid args `path` for command `desktop_open_path`: ";
    const std::string external = "invalid args `url` for command `desktop_open_external`: ";
    // A top-level array is not read positionally, so it counts as a missing key. A settings value
    // may be an array (see the save test) but with at most four elements. Key names are
    // case-sensitive.
    const std::vector<ArgumentCase> cases = {
        {"desktop_save_settings", shell::Bytes{{0x7B, 0x7D}},
         save + "command desktop_save_settings expected a value for key settings but the IPC "
                "call used a bytes payload"},
        {"desktop_save_settings", Json::object(),
         save + "command desktop_save_settings missing required key settings"},
        {"desktop_save_settings", Json::array({Json::object()}),
         save + "command desktop_save_settings missing required key settings"},
        {"desktop_save_settings", Json{{"Settings", Json::object()}},
         save + "command desktop_save_settings missing required key settings"},
        {"desktop_save_settings", Json{{"settings", nullptr}},
         save + "invalid type: null, expected struct DesktopSettings"},
        {"desktop_save_settings", Json{{"settings", "{}"}},
         save + "invalid type: string \"{}\", expected struct DesktopSettings"},
        {"desktop_save_settings", Json{{"settings", Json::parse("[true,true,true,true,true]")}},
         save + "invalid length 5, expected fewer elements in array"},
        {"desktop_save_settings", Json{{"settings", Json{{"autostart", "yes"}}}},
         save + "invalid type: string \"yes\", expected a boolean"},
        {"desktop_notify", shell::Bytes{},
         title + "command desktop_notify expected a value for key title but the IPC call used a "
                 "bytes payload"},
        {"desktop_notify", Json{{"body", 5}},
         title + "command desktop_notify missing required key title"},
        {"desktop_notify", Json{{"title", nullptr}, {"body", "b"}},
         title + "invalid type: null, expected a string"},
        {"desktop_notify", Json{{"title", "t"}, {"body", 5}},
         body + "invalid type: integer `5`, expected a string"},
        {"desktop_notify", Json{{"title", "t"}, {"body", -2.5}},
         body + "invalid type: floating point `-2.5`, expected a string"},
        {"desktop_notify", Json{{"title", "t"}, {"body", "b"}, {"path", true}},
         path + "invalid type: boolean `true`, expected a string"},
        {"desktop_notify", Json{{"title", "t"}, {"body", "b"}, {"path", Json::object()}},
         path + "invalid type: map, expected a string"},
        {"desktop_open_path", Json::object(),
         open + "command desktop_open_path missing required key path"},
        {"desktop_open_path", Json{{"path", nullptr}},
         open + "invalid type: null, expected a string"},
        {"desktop_open_path", Json{{"path", Json::array({"/"})}},
         open + "invalid type: sequence, expected a string"},
        {"desktop_open_external", Json{{"url", 5}},
         external + "invalid type: integer `5`, expected a string"},
        {"desktop_open_external", shell::Bytes{{0x68}},
         external + "command desktop_open_external expected a value for key url but the IPC call "
                    "used a bytes payload"},
    };
    for (const auto& c : cases) {
        const auto reply = call(c.command, c.payload);
        EXPECT_EQ(reply->answers, 1) << c.error;
        ASSERT_TRUE(reply->rejected.has_value()) << c.error;
        EXPECT_EQ(*reply->rejected, Json(c.error));
    }
    // Nothing ran: no file written, no login-start entry, the settings unchanged.
    EXPECT_FALSE(std::filesystem::exists(home.settings_file()));
    EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
    EXPECT_EQ(state().copy_settings(), kDefaults);
}

TEST_F(Dispatcher, SaveSettingsWritesStoresAndReplies) {
    // An empty settings object takes every default. The reply is the compact JSON, while the file
    // holds the pretty form.
    auto reply = call("desktop_save_settings", Json{{"settings", Json::object()}});
    ASSERT_TRUE(reply->resolved_text.has_value()) << reply->rejected.value_or("");
    EXPECT_EQ(*reply->resolved_text, kDefaultsJson);
    EXPECT_EQ(testing::read_text(home.settings_file()), settings_to_pretty_json(kDefaults));

    const DesktopSettings requested{false, false, true, false};
    // The settings value is given positionally in field order, and the unknown top-level key
    // "other" is ignored.
    reply = call("desktop_save_settings",
                 Json{{"settings", Json::parse(R"([false,false,true,false])")}, {"other", 1}});
    ASSERT_TRUE(reply->resolved_text.has_value()) << reply->rejected.value_or("");
    EXPECT_EQ(*reply->resolved_text, settings_to_json(requested));
    EXPECT_EQ(state().copy_settings(), requested);
    EXPECT_EQ(read_settings(app), requested);
    // Autostart stayed off, so no entry appears.
    EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
}

TEST_F(Dispatcher, SaveSettingsFollowsTheDesktopsLoginStartEntry) {
    // Requested on: the entry is made.
    auto reply = call("desktop_save_settings", Json{{"settings", Json{{"autostart", true}}}});
    ASSERT_TRUE(reply->resolved.has_value()) << reply->rejected.value_or("");
    ASSERT_TRUE(std::filesystem::exists(autostart_entry()));
    EXPECT_TRUE(state().copy_settings().autostart);

    // Already on: nothing is asked of the service (the entry keeps its text).
    testing::write_text(autostart_entry(), "kept");
    reply = call("desktop_save_settings",
                 Json{{"settings", Json{{"autostart", true}, {"closeToTray", false}}}});
    ASSERT_TRUE(reply->resolved.has_value()) << reply->rejected.value_or("");
    EXPECT_EQ(testing::read_text(autostart_entry()), "kept");

    // Removed outside the app while the record says on: made again.
    std::filesystem::remove(autostart_entry());
    reply = call("desktop_save_settings", Json{{"settings", Json{{"autostart", true}}}});
    ASSERT_TRUE(reply->resolved.has_value()) << reply->rejected.value_or("");
    EXPECT_TRUE(std::filesystem::exists(autostart_entry()));

    // Requested off: removed.
    reply = call("desktop_save_settings", Json{{"settings", Json{{"autostart", false}}}});
    ASSERT_TRUE(reply->resolved.has_value()) << reply->rejected.value_or("");
    EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
}

TEST_F(Dispatcher, FailedWriteKeepsStateButNotTheLoginStartChange) {
    // With a directory where the settings file belongs, the write fails after the login-start
    // entry has already been made.
    std::filesystem::create_directories(home.settings_file());  // a directory in the file's place
    const auto reply = call("desktop_save_settings", Json{{"settings", Json{{"autostart", true}}}});
    ASSERT_TRUE(reply->rejected.has_value());
    // The entry is not rolled back, yet the stored setting stays off. So the state reply reports
    // autostart false while the entry exists.
    EXPECT_EQ(*reply->rejected, Json("Is a directory (os error 21)"));
    EXPECT_EQ(state().copy_settings(), kDefaults);
    EXPECT_TRUE(std::filesystem::exists(autostart_entry()));

    const auto state_reply = call("desktop_get_state", Json::object());
    ASSERT_TRUE(state_reply->resolved.has_value());
    EXPECT_EQ((*state_reply->resolved)["settings"]["autostart"], false);
}

TEST_F(Dispatcher, FailedLoginStartChangeWritesNothing) {
    // A regular file where the autostart directory belongs.
    testing::write_text(autostart_entry().parent_path(), "x");
    const auto reply = call("desktop_save_settings", Json{{"settings", Json{{"autostart", true}}}});
    ASSERT_TRUE(reply->rejected.has_value());
    EXPECT_EQ(*reply->rejected, Json("Not a directory (os error 20)"));
    EXPECT_FALSE(std::filesystem::exists(home.settings_file()));
    EXPECT_EQ(state().copy_settings(), kDefaults);
}

TEST_F(Dispatcher, OpenPathRepliesWithNavigationTexts) {
    // A path is refused if it is empty, lacks a leading slash, starts with two slashes or a slash
    // and backslash, or holds a control character.
    for (const std::string path : {"", "chat", "//evil.example", "/\\evil.example", "/a\n"}) {
        const auto reply = call("desktop_open_path", Json{{"path", path}});
        ASSERT_TRUE(reply->rejected.has_value()) << path;
        EXPECT_EQ(*reply->rejected, Json("Invalid QMR path")) << path;
    }
    // "/" passes the check but fails next, because the headless app has no main window.
    const auto reply = call("desktop_open_path", Json{{"path", "/"}});
    ASSERT_TRUE(reply->rejected.has_value());
    EXPECT_EQ(*reply->rejected, Json("Main window is not available"));
}

TEST_F(Dispatcher, OpenExternalRefusesWhatIsNotAWebLink) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Invalid external URL"},
        {"/inbox", "Invalid external URL"},
        {"example.com", "Invalid external URL"},
        {"https://", "Invalid external URL"},
        {"mailto:someone@example.com", "External URL protocol is not allowed"},
        {"file:///etc/passwd", "External URL protocol is not allowed"},
        {"data:text/plain,hello", "External URL protocol is not allowed"},
        {"javascript:alert(1)", "External URL protocol is not allowed"},
        {"ftp://example.com/", "External URL protocol is not allowed"},
        {"qmr://open?path=/", "External URL protocol is not allowed"},
    };
    for (const auto& [url, error] : cases) {
        const auto reply = call("desktop_open_external", Json{{"url", url}});
        ASSERT_TRUE(reply->rejected.has_value()) << url;
        EXPECT_EQ(*reply->rejected, Json(error)) << url;
    }
}

TEST_F(Dispatcher, OpenExternalHandsTheSerializationToTheOpener) {
    // A stand-in launcher first on PATH writes down the argument it was given.
    const auto bin = home.root() / "bin";
    const auto record = home.root() / "opened.txt";
    // The script writes its first argument to a ".part" file and renames it. The record therefore
    // only appears once it is complete, and the polling loop never reads half a write.
    testing::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + record.string() +
                                              ".part\"\nmv \"" + record.string() + ".part\" \"" +
                                              record.string() + "\"\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms(0755));
    // The script's directory comes first on PATH, so it is found before any system xdg-open.
    EnvironmentValue path_variable("PATH", bin.string() + ":/usr/bin:/bin");

    // The reply resolves with null without waiting for the launcher.
    const auto reply =
        call("desktop_open_external", Json{{"url", "  HTTPS://EXAMPLE.COM?q=a b\t#x  "}});
    ASSERT_TRUE(reply->resolved.has_value()) << reply->rejected.value_or("");
    EXPECT_EQ(*reply->resolved, Json(nullptr));

    // The launcher runs detached; wait for its record.
    for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The URL reaches the launcher normalised. Surrounding spaces and the tab are gone, the scheme
    // and host are lowercased, "/" is added as the path, and the inner space becomes %20.
    EXPECT_EQ(testing::read_text(record), "https://example.com/?q=a%20b#x");
}

TEST_F(Dispatcher, OpenExternalReportsTheOpenersError) {
    const auto empty = home.root() / "empty-bin";
    std::filesystem::create_directories(empty);
    // With only an empty directory on PATH no launcher can be found, so the call is rejected with
    // a non-empty message.
    EnvironmentValue path_variable("PATH", empty.string());
    const auto reply = call("desktop_open_external", Json{{"url", "https://example.com"}});
    ASSERT_TRUE(reply->rejected.has_value());
    ASSERT_TRUE(reply->rejected->is_string());
    EXPECT_FALSE(reply->rejected->get<std::string>().empty());
}

// Answered from a worker thread.
class WaitingReply : public shell::InvokeReply {
  public:
    // Both outcomes go through `answer`, which keeps only the first one.
    void resolve(Json value) override { answer(std::move(value), false); }
    void reject(Json error) override { answer(std::move(error), true); }

    // The answer, or nothing when none came within the time.
    std::optional<std::pair<Json, bool>> wait() {
        std::unique_lock lock(mutex_);
        // The predicate guards against spurious wakeups. After 30 s the wait gives up and returns
        // the empty optional.
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return answer_.has_value(); });
        return answer_;
    }

  private:
    void answer(Json value, bool rejected) {
        std::lock_guard lock(mutex_);
        if (!answer_) answer_ = std::pair{std::move(value), rejected};
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::pair<Json, bool>> answer_;
};

TEST_F(Dispatcher, ShowSettingsIsAnsweredByItsTask) {
    // Without an event loop the window cannot be made: the task rejects the call.
    auto reply = std::make_shared<WaitingReply>();
    shell::Invoke invoke{
        "desktop_show_settings", shell::Bytes{{1}}, "settings", "settings", app, reply};
    // Dispatch returns true at once and the task answers later on another thread.
    EXPECT_TRUE(dispatch_command(invoke));
    const auto answer = reply->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->second);  // rejected
    ASSERT_TRUE(answer->first.is_string());
    EXPECT_FALSE(answer->first.get<std::string>().empty());
    // The failed task leaves no window labelled "settings".
    EXPECT_FALSE(app.get_window("settings").has_value());
}

TEST_F(Dispatcher, NotifyRepliesFalseWithoutAskingTheService) {
    // The service here was never initialised: any request would be refused by it.
    const std::vector<Json> payloads = {
        Json{{"title", "  \t "}, {"body", "b"}},
        Json{{"title", "t"}, {"body", "\n\n"}},
        Json{{"title", ""}, {"body", ""}, {"path", "//evil"}},
    };
    for (const auto& payload : payloads) {
        const auto reply = call("desktop_notify", payload);
        ASSERT_TRUE(reply->resolved.has_value()) << payload.dump();
        EXPECT_EQ(*reply->resolved, Json(false));
    }
    // With notifications switched off, even a valid message gives false.
    state().store_settings({false, true, false, true});
    const auto reply = call("desktop_notify", Json{{"title", "Hello"}, {"body", "World"}});
    ASSERT_TRUE(reply->resolved.has_value());
    EXPECT_EQ(*reply->resolved, Json(false));
}

TEST_F(Dispatcher, NotifyPassesTheServicesErrorOn) {
    // The default settings have notifications on, so this request reaches the uninitialised
    // service and is rejected.
    const auto reply = call("desktop_notify", Json{{"title", "Hello"}, {"body", "World"}});
    ASSERT_TRUE(reply->rejected.has_value());
    std::optional<Result<void>> direct;
    // The same request sent straight to the service must fail with the very error text the command
    // replied with. The callback has to run before `show` returns, since the result is checked
    // right after.
    notifications->show({"Hello", "World", "default", false, std::nullopt},
                        [&](Result<void> shown) { direct = std::move(shown); });
    ASSERT_TRUE(direct.has_value());
    ASSERT_FALSE(direct->has_value());
    EXPECT_EQ(*reply->rejected, Json(direct->error()));
}

}  // namespace
}  // namespace qmr
