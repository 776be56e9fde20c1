// The window shell's parts that need no display: base directories, the application handle over
// a hand-made core, the task runtime, the main-thread primitive, and a build without a display.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "private_bus.hpp"
#include "shell/application.hpp"
#include "shell/core.hpp"
#include "shell/dirs.hpp"
#include "shell/headless.hpp"
#include "shell/main_thread.hpp"
#include "shell/tasks.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"
#include "test_support.hpp"

namespace qmr::shell {
namespace {

using namespace std::chrono_literals;

// --- base directories -----------------------------------------------------------------------

struct DirCase {
    const char* name;
    BaseDirectory kind;
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
};

// Each case gives base_directory a lookup over its own map instead of the process environment, so
// no real variable is read or changed. The cases show the rules: an absolute XDG variable wins. An
// empty or relative one falls back to HOME plus the fixed suffix. A relative HOME, or no HOME at
// all, gives no directory.
TEST(BaseDirectory, FollowsTheXdgRules) {
    const std::vector<DirCase> cases = {
        {"config from its variable",
         BaseDirectory::config,
         {{"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/home/u"}},
         "/x/conf"},
        {"config under HOME", BaseDirectory::config, {{"HOME", "/home/u"}}, "/home/u/.config"},
        {"relative variable is ignored",
         BaseDirectory::config,
         {{"XDG_CONFIG_HOME", "rel/conf"}, {"HOME", "/home/u"}},
         "/home/u/.config"},
        {"empty variable is ignored",
         BaseDirectory::cache,
         {{"XDG_CACHE_HOME", ""}, {"HOME", "/home/u"}},
         "/home/u/.cache"},
        {"data", BaseDirectory::data, {{"XDG_DATA_HOME", "/d"}}, "/d"},
        {"local data shares the data base",
         BaseDirectory::local_data,
         {{"HOME", "/h"}},
         "/h/.local/share"},
        {"cache", BaseDirectory::cache, {{"XDG_CACHE_HOME", "/c"}}, "/c"},
        {"nothing to go by", BaseDirectory::config, {}, std::nullopt},
        {"relative HOME", BaseDirectory::data, {{"HOME", "home"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Returning nullptr for a name missing from the map is how an unset variable looks to
        // base_directory. The c_str pointer stays valid because it points into the case's map,
        // which outlives the call.
        auto got = base_directory(c.kind, [&](const char* name) -> const char* {
            auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        });
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(got->string(), *c.expected) << c.name;
        } else {
            EXPECT_FALSE(got.has_value()) << c.name;
        }
    }
}

struct AppDirectoryCase {
    const char* name;
    std::string identifier;
    BaseDirectory kind;
    std::map<std::string, std::string> env;
    // Holds either the exact joined path or the exact error text, and the error is compared as a
    // whole string.
    Result<std::string> expected;
};

// An empty identifier and a missing base directory both fail with the same "unknown path" error
// instead of giving back a bare base.
TEST(AppDirectory, JoinsTheIdentifierToTheBaseDirectory) {
    const std::string id = "com.example.shelltest";
    const std::vector<AppDirectoryCase> cases = {
        {"config", id, BaseDirectory::config, {{"XDG_CONFIG_HOME", "/x/conf"}}, "/x/conf/" + id},
        {"data", id, BaseDirectory::data, {{"XDG_DATA_HOME", "/x/data"}}, "/x/data/" + id},
        {"local data", id, BaseDirectory::local_data, {{"HOME", "/h"}}, "/h/.local/share/" + id},
        {"cache", id, BaseDirectory::cache, {{"XDG_CACHE_HOME", "/x/cache"}}, "/x/cache/" + id},
        {"no identifier", "", BaseDirectory::config, {{"HOME", "/h"}}, fail("unknown path")},
        {"no base directory", id, BaseDirectory::cache, {}, fail("unknown path")},
    };
    for (const auto& c : cases) {
        auto got = app_directory(c.identifier, c.kind, [&](const char* name) -> const char* {
            auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        });
        if (c.expected) {
            // Google Test evaluates the streamed message only when the assertion fails, so
            // got.error() is called only when got holds no value.
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
            EXPECT_EQ(got->string(), *c.expected) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            // The expected error is taken from the case's own failed Result, so both sides come
            // from fail("unknown path").
            EXPECT_EQ(got.error(), c.expected.error()) << c.name;
        }
    }
}

// --- the application handle over a core built by hand ---------------------------------------

struct Counter {
    int value = 0;
};
struct Unstored {};

// The test only checks the address (pixels.data() equals kIconPixels), so the contents never
// matter. The size 2*2*4 covers a 2 by 2 image at four bytes per pixel.
const std::uint8_t kIconPixels[2 * 2 * 4] = {};

// Builds a core by hand with an identifier, a parsed version, the icon above, one stored Counter
// starting at 41 and a single task thread. The parameter lets a test pass an empty identifier.
std::shared_ptr<AppCore> hand_made_core(std::string identifier = "com.example.shelltest") {
    CoreParts parts;
    parts.context.configuration.app_identifier = std::move(identifier);
    // Dereferencing the parse result needs this literal to parse. PackageInformation reads the
    // same text back unchanged.
    parts.context.package_identity.version = *context::Version::parse("1.0.1-beta.2+7");
    parts.context.window_icon = context::Image{kIconPixels, 2, 2};
    // State is keyed by the type's type_index, which is what state<Counter>() and
    // try_state<Counter>() look up. Unstored is never put here, so it stays missing.
    parts.state.put(std::type_index(typeid(Counter)), std::make_shared<Counter>(Counter{41}));
    parts.task_threads = 1;
    return AppCore::create(std::move(parts));
}

using qmr::test::ScopedEnv;

TEST(AppHandle, StateByType) {
    AppHandle app(hand_made_core());
    ASSERT_NE(app.try_state<Counter>(), nullptr);
    app.state<Counter>().value += 1;
    // Every copy of the handle reaches the same object.
    AppHandle copy = app;
    // The stored 41 plus one gives the 42 read through the copy, which shows that both handles
    // reach one stored object.
    EXPECT_EQ(copy.state<Counter>().value, 42);
    // try_state is the lookup that does not stop the process: it gives nullptr for a type that was
    // never stored.
    EXPECT_EQ(app.try_state<Unstored>(), nullptr);
}

// state<T>() on a missing type ends the process, so it runs as a death test. The expected message
// names the type as the compiler spells it, anonymous namespace included, with the parentheses
// escaped for the regex.
TEST(AppHandleDeathTest, MissingStateIsAFatalStop) {
    AppHandle app(hand_made_core());
    EXPECT_EXIT(app.state<Unstored>(), testing::ExitedWithCode(101),
                "state not managed for qmr::shell::\\(anonymous namespace\\)::Unstored");
}

TEST(AppHandle, PackageInformation) {
    AppHandle app(hand_made_core());
    EXPECT_EQ(app.package_version(), "1.0.1-beta.2+7");
    auto icon = app.default_window_icon();
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 2u);
    EXPECT_EQ(icon->pixels.data(), kIconPixels);
}

TEST(AppHandle, ConfigDirectoryJoinsTheIdentifier) {
    // ScopedEnv sets the variable for this test only, so the expected path is that value joined
    // with the identifier.
    ScopedEnv config("XDG_CONFIG_HOME", "/tmp/shelltest/config");
    AppHandle app(hand_made_core());
    EXPECT_EQ(app.config_dir().value(), "/tmp/shelltest/config/com.example.shelltest");

    AppHandle nameless(hand_made_core(""));
    // An empty identifier gives the same error as app_directory does for one.
    EXPECT_EQ(nameless.config_dir().error(), "unknown path");
}

TEST(AppHandle, NoWindowsBeforeAnyIsCreated) {
    AppHandle app(hand_made_core());
    EXPECT_FALSE(app.get_window("main").has_value());
}

// --- the task runtime -----------------------------------------------------------------------

TEST(TaskRuntime, RunsEveryTaskOffTheCallingThreadOnSeveralWorkers) {
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::atomic<int> done{0};
    const auto caller = std::this_thread::get_id();
    {
        // Three workers share sixty tasks of about 1ms each, so more than one worker must take
        // some. Leaving the scope drains the queue and joins the workers, which is why done can be
        // read right after it.
        TaskRuntime runtime(3);
        for (int i = 0; i < 60; ++i) {
            runtime.spawn([&] {
                std::this_thread::sleep_for(1ms);
                // Workers insert into the set at the same time, so every insert takes the mutex.
                std::lock_guard guard(lock);
                threads.insert(std::this_thread::get_id());
                ++done;
            });
        }
    }  // drains, then joins
    EXPECT_EQ(done.load(), 60);
    // No task ran on the calling thread, and the number of distinct workers is two or three.
    EXPECT_EQ(threads.count(caller), 0u);
    EXPECT_GT(threads.size(), 1u);
    EXPECT_LE(threads.size(), 3u);
}

TEST(TaskRuntime, ATaskThatThrowsDoesNotStopTheWorkers) {
    std::atomic<int> done{0};
    {
        TaskRuntime runtime(1);
        // With a single worker, the two later tasks still run only if the throw is caught inside
        // the runtime. The empty std::function is skipped, which leaves a count of 2.
        runtime.spawn([] { throw std::runtime_error("task failed"); });
        runtime.spawn([&] { ++done; });
        runtime.spawn({});  // an empty task is ignored
        runtime.spawn([&] { ++done; });
    }
    EXPECT_EQ(done.load(), 2);
}

TEST(TaskRuntime, TasksAreDetached) {
    // spawn returns while the task is still blocked (were it run in place, this would hang).
    TaskRuntime runtime(2);
    std::mutex lock;
    std::condition_variable cv;
    bool released = false, finished = false;
    runtime.spawn([&] {
        std::unique_lock guard(lock);
        cv.wait(guard, [&] { return released; });
        finished = true;
        cv.notify_all();
    });
    {
        std::unique_lock guard(lock);
        released = true;
    }
    cv.notify_all();
    std::unique_lock guard(lock);
    // wait_for with a predicate returns false only if finished is still unset after ten seconds,
    // so a stuck task fails the test instead of hanging it.
    EXPECT_TRUE(cv.wait_for(guard, 10s, [&] { return finished; }));
}

// The first task spins until the app's scope is closing, then spawns again while the workers are
// being joined. The test expects that second task to run anyway.
TEST(HeadlessApp, ATaskStillRunningAsTheAppEndsCanSpawnAnother) {
    std::atomic<bool> ending{false};
    std::atomic<bool> second_ran{false};
    {
        HeadlessApp app(context::ApplicationContext{});
        AppHandle handle = app.handle();
        // The lambda captures its own copy of handle. The inner spawn therefore does not rely on
        // the outer handle variable, which is destroyed at the closing brace before app.
        handle.spawn([handle, &ending, &second_ran] {
            while (!ending.load()) std::this_thread::yield();
            // Let the application's end get under way: it is joining this task's worker.
            std::this_thread::sleep_for(50ms);
            handle.spawn([&second_ran] { second_ran = true; });
        });
        ending = true;
    }  // joins the workers: the task above is still running, then so is the one it spawned
    EXPECT_TRUE(second_ran.load());
}

// --- the one way onto the main thread -------------------------------------------------------

void turn_main_context_until(const std::function<bool()>& done) {
    // Turns the default GLib context without blocking until done holds. The 20s deadline makes a
    // lost callback fail the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // The call returns false when no source was ready, and the loop then sleeps 1ms instead of
        // spinning.
        if (!g_main_context_iteration(nullptr, 0)) std::this_thread::sleep_for(1ms);
    }
}

TEST(MainThread, RunsAtOnceOnTheMainThread) {
    // true makes the constructing thread the main thread. run_or_post here then runs the work
    // before returning, and here() gives the OnMain token, which another thread cannot get.
    MainThread main(true);
    EXPECT_TRUE(main.is_current());
    EXPECT_TRUE(main.here().has_value());
    bool ran = false;
    EXPECT_TRUE(bool(main.run_or_post([&](OnMain) { ran = true; })));
    EXPECT_TRUE(ran);
    std::thread([&] { EXPECT_FALSE(main.here().has_value()); }).join();
}

TEST(MainThread, PostsFromOtherThreadsAndRunsInOrderOnTheMainThread) {
    MainThread main(true);
    const auto main_id = std::this_thread::get_id();
    std::vector<std::pair<int, int>> seen;  // (poster, sequence), touched on the main thread only
    std::atomic<bool> off_main{false};
    std::vector<std::thread> posters;
    // Three threads post 100 items each. The main thread turns the context only after all are
    // joined, so all 300 are queued when dispatch starts.
    for (int poster = 0; poster < 3; ++poster) {
        posters.emplace_back([&, poster] {
            for (int n = 0; n < 100; ++n) {
                (void)main.run_or_post([&, poster, n](OnMain) {
                    if (std::this_thread::get_id() != main_id) off_main = true;
                    seen.emplace_back(poster, n);
                });
            }
        });
    }
    for (auto& t : posters) t.join();
    turn_main_context_until([&] { return seen.size() == 300; });
    ASSERT_EQ(seen.size(), 300u);
    EXPECT_FALSE(off_main.load());
    std::map<int, int> next;
    // Items from different posters may interleave, but each poster's numbers must come out 0, 1, 2
    // and so on. next[poster] starts at 0 through the map's default value.
    for (auto [poster, n] : seen) EXPECT_EQ(n, next[poster]++) << "poster " << poster;
}

TEST(MainThread, PostFromTheMainThreadRunsOnALaterTurnAfterWhatCameBefore) {
    // post always queues, even on the main thread, while run_or_post on the main thread runs at
    // once. Right after the three calls only 0 is seen, and the queue then gives 1 before 2.
    MainThread main(true);
    std::vector<int> seen;
    (void)main.post([&](OnMain) { seen.push_back(1); });
    (void)main.run_or_post([&](OnMain) { seen.push_back(0); });  // at once
    (void)main.post([&](OnMain) { seen.push_back(2); });
    EXPECT_EQ(seen, std::vector<int>{0});
    turn_main_context_until([&] { return seen.size() == 3; });
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(MainThread, NothingIsPostedOnceTheLoopHasEnded) {
    MainThread main(true);
    // The first turn ends the loop; whatever status is asked for first wins.
    const int status = main.run(*main.here(), [&](OnMain on_main) {
        main.request_exit(on_main, 3);
        main.request_exit(on_main, 4);
    });
    EXPECT_EQ(status, 3);
    // After the loop ends, run_or_post from another thread and post both answer the same error and
    // queue nothing. Twenty turns of the context give any queued work the chance to set ran.
    EXPECT_TRUE(main.shutting_down());
    Result<void> answered;
    std::atomic<bool> ran{false};
    std::thread([&] { answered = main.run_or_post([&](OnMain) { ran = true; }); }).join();
    EXPECT_EQ(answered, fail("the event loop has ended"));
    EXPECT_EQ(main.post([&](OnMain) { ran = true; }), fail("the event loop has ended"));
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, 0);
    EXPECT_FALSE(ran.load());
}

TEST(MainThread, WithoutAMainThreadNothingIsPosted) {
    // false means no thread is main, so is_current is false even here and run_or_post refuses. The
    // twenty turns below would run the failing lambda if it had been queued.
    MainThread none(false);
    EXPECT_FALSE(none.is_current());
    EXPECT_FALSE(
        bool(none.run_or_post([](OnMain) { ADD_FAILURE() << "ran without a main thread"; })));
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, 0);
}

TEST(MainThread, WhatWorkThrowsReachesItsCallerOrStandardError) {
    MainThread main(true);
    // At once: the caller gets it as the error.
    EXPECT_EQ(main.run_or_post([](OnMain) { throw std::runtime_error("at once it broke"); }),
              fail("at once it broke"));

    // Posted: written to standard error with what it was, and handed to whoever waits for it;
    // the loop goes on with what comes next.
    std::vector<std::string> heard;
    bool next_ran = false;
    // Capture starts before anything is posted, so it catches the messages written later when the
    // throwing items run on the main thread.
    testing::internal::CaptureStderr();
    std::thread([&] {
        // When a second callback is given, the exception's what() text is also handed to it.
        // run_or_post still reports success, because it answers whether the work will run, not how
        // the work ends.
        EXPECT_TRUE(bool(
            main.run_or_post([](OnMain) { throw std::runtime_error("posted work broke"); },
                             [&](OnMain, const std::string& what) { heard.push_back(what); })));
        // A thrown int has no what(), so the text written to standard error says unknown type
        // instead.
        EXPECT_TRUE(bool(main.run_or_post([](OnMain) { throw 42; })));
        EXPECT_TRUE(bool(main.run_or_post([&](OnMain) { next_ran = true; })));
    }).join();
    // next_ran is set by the last item, so turning until then also runs both throwing items ahead
    // of it and shows the loop goes on past them.
    turn_main_context_until([&] { return next_ran; });
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(next_ran);
    EXPECT_EQ(heard, std::vector<std::string>{"posted work broke"});
    EXPECT_NE(written.find("posted work broke"), std::string::npos) << written;
    EXPECT_NE(written.find("unknown type"), std::string::npos) << written;
}

TEST(AppHandle, RunOnTheMainThreadAnswersWhetherItWillRun) {
    auto core = hand_made_core();
    AppHandle app(core);
    EXPECT_TRUE(bool(app.run_on_main_thread([] {})));
    CoreParts parts;
    parts.this_thread_is_main = false;
    // A core whose parts say this thread is not main has no loop to post to. run_on_main_thread
    // therefore fails with the ended-loop error, and the failing lambda never runs.
    AppHandle loopless(AppCore::create(std::move(parts)));
    EXPECT_EQ(loopless.run_on_main_thread([] { ADD_FAILURE() << "ran without a loop"; }),
              fail("the event loop has ended"));
}

// Called from a worker, create_tray only posts the build, so it succeeds at once. The build then
// fails on the main thread for lack of an icon. The callback gets that error, and standard error
// shows both the tray's id and the same text.
TEST(AppHandle, ATrayBuiltLaterReportsItsOutcome) {
    auto core = hand_made_core();
    AppHandle app(core);
    TrayConfig config;
    config.id = "later-tray";  // with no icon: it cannot be built
    std::optional<Result<void>> outcome;
    testing::internal::CaptureStderr();
    Result<void> posted;
    std::thread([&] {
        posted = app.create_tray(config, [&](Result<void> built) { outcome = std::move(built); });
    }).join();
    EXPECT_TRUE(posted.has_value());  // the build is posted: its result comes later
    turn_main_context_until([&] { return outcome.has_value(); });
    const std::string written = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_FALSE(outcome->error().empty());
    EXPECT_NE(written.find("later-tray"), std::string::npos) << written;
    EXPECT_NE(written.find(outcome->error()), std::string::npos) << written;
}

// Counts releases and the thread each ran on.
struct Releases {
    std::atomic<int> count{0};
    std::atomic<bool> off_main{false};
    // Fixed to the thread that constructs Releases, which is the test thread that also makes the
    // MainThread.
    std::thread::id main_id = std::this_thread::get_id();
};
struct Release {
    // Used as the deleter for MainOwned. Each release is counted, and one that runs off the main
    // thread is flagged.
    void operator()(Releases* releases) const {
        if (std::this_thread::get_id() != releases->main_id) releases->off_main = true;
        ++releases->count;
    }
};

// Destroyed on the main thread, MainOwned releases at once. Destroyed on a worker, it posts the
// release, so the count stays at 1 until the main context turns.
TEST(MainOwned, ReleasesOnTheMainThreadWhereverItGoes) {
    auto main = std::make_shared<MainThread>(true);
    Releases releases;
    {
        MainOwned<Releases, Release> here(main, &releases);
        EXPECT_EQ(here.get(*main->here()), &releases);
    }
    EXPECT_EQ(releases.count.load(), 1);  // at once on the main thread
    auto owned = std::make_shared<MainOwned<Releases, Release>>(main, &releases);
    // The shared_ptr is moved into the thread, so reset() there drops the last reference and the
    // worker is the thread that destroys the MainOwned.
    std::thread([owned = std::move(owned)]() mutable { owned.reset(); }).join();
    EXPECT_EQ(releases.count.load(), 1);  // posted, not run on the worker
    turn_main_context_until([&] { return releases.count.load() == 2; });
    EXPECT_EQ(releases.count.load(), 2);
    EXPECT_FALSE(releases.off_main.load());
}

TEST(MainThread, WindowRequestsForAnUnknownLabelFailFromAnyThread) {
    auto core = hand_made_core();
    // The core has never created a window with this label, so the request fails with the same
    // error from the main thread and from a worker.
    Window window(core, "ghost");
    EXPECT_EQ(window.show().error(), "window not found");
    Result<void> from_worker;
    std::thread([&] { from_worker = window.hide(); }).join();
    EXPECT_EQ(from_worker.error(), "window not found");
}

// --- building without a display -------------------------------------------------------------

class RecordingService : public Service {
  public:
    // Records whether the build got as far as initialising services.
    Result<void> initialise(AppHandle&) override {
        initialised = true;
        return {};
    }
    bool initialised = false;
};

// With DISPLAY and WAYLAND_DISPLAY unset and GDK_BACKEND forcing x11, the build must fail with an
// error that mentions display. Neither the registered service nor the setup callback may run
// before that.
TEST(Builder, WithoutADisplayTheBuildFailsBeforeAnyService) {
    qmr::test::PrivateBus::address();  // the session bus, which the build asks first, answers
    // A nullptr value unsets the variable, and the old value comes back when the test ends.
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnv backend("GDK_BACKEND", "x11");
    auto service = std::make_shared<RecordingService>();
    Builder builder;
    builder.register_service(service);
    bool setup_ran = false;
    builder.setup([&](App&) -> Result<void> {
        setup_ran = true;
        return {};
    });
    // build consumes the builder, hence the std::move.
    auto app = std::move(builder).build(context::ApplicationContext{});
    ASSERT_FALSE(app.has_value());
    EXPECT_NE(app.error().find("display"), std::string::npos) << app.error();
    EXPECT_FALSE(service->initialised);
    EXPECT_FALSE(setup_ran);
}

}  // namespace
}  // namespace qmr::shell
