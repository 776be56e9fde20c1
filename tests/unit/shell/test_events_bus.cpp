/*
 * Exercises EventBus on its own, with native listeners and page listeners. Native listeners are
 * registered by name with listen_any, and emit_native calls them synchronously on the emitting
 * thread, in the order they were added. Page listeners are stored per view with a handler number,
 * listed by page_listeners, and removed by unlisten_page or forget_view. The tests check that ids
 * of both kinds differ, that a view removes only its own page listeners, and that a listener may
 * change the bus while it runs. They also check the per-view bound, and listening and emitting
 * from several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/events.hpp"

using qmr::shell::Event;
using qmr::shell::EventBus;

namespace {

TEST(EventBus, NativeListenersByNameInOrderWithPayloadText) {
    EventBus bus;
    std::vector<std::string> calls;
    auto a = bus.listen_any("deep-link://new-url", [&](const Event& e) {
        calls.push_back("a:" + e.name + ":" + e.payload);
    });
    bus.listen_any("other", [&](const Event&) { calls.push_back("other"); });
    auto b = bus.listen_any("deep-link://new-url",
                            [&](const Event& e) { calls.push_back("b:" + std::to_string(e.id)); });
    // Ids are nonzero and distinct. The Event passed carries the name, the payload text and the id
    // of the listener being called.
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    bus.emit_native("deep-link://new-url", R"(["qmr://open?path=%2F"])");
    EXPECT_EQ(calls, (std::vector<std::string>{R"(a:deep-link://new-url:["qmr://open?path=%2F"])",
                                               "b:" + std::to_string(b)}));

    calls.clear();
    bus.unlisten(a);
    bus.emit_native("deep-link://new-url", "null");
    EXPECT_EQ(calls, (std::vector<std::string>{"b:" + std::to_string(b)}));
    // Names match exactly, so a longer name reaches no one.
    bus.emit_native("deep-link://new-url-2", "null");
    EXPECT_EQ(calls.size(), 1u);
}

TEST(EventBus, ListenerMayChangeTheBusWhileCalled) {
    EventBus bus;
    int calls = 0;
    std::uint32_t self = 0;
    // The listener removes itself and adds another while being called. The second emit finds it
    // gone, so calls stays 1.
    self = bus.listen_any("e", [&](const Event&) {
        ++calls;
        bus.unlisten(self);
        bus.listen_any("e2", [](const Event&) {});
    });
    bus.emit_native("e", "1");
    bus.emit_native("e", "2");
    EXPECT_EQ(calls, 1);
}

TEST(EventBus, ListenersRunOnTheEmittingThread) {
    EventBus bus;
    std::atomic<int> calls{0};
    std::thread::id seen;
    bus.listen_any("e", [&](const Event&) {
        seen = std::this_thread::get_id();
        ++calls;
    });
    std::thread::id emitter;
    std::thread worker([&] {
        emitter = std::this_thread::get_id();
        bus.emit_native("e", "{}");
    });
    worker.join();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, emitter);
}

TEST(EventBus, PageListenersAreOwnedByTheirView) {
    EventBus bus;
    auto native = bus.listen_any("e", [](const Event&) {});
    auto p1 = *bus.listen_page("e", 1, 10);
    auto p2 = *bus.listen_page("e", 2, 20);
    bus.listen_page("f", 1, 11);
    EXPECT_NE(native, p1);

    // Listeners for "e" are listed in the order added: p1 under view 1 first, then p2 under view
    // 2.
    auto listeners = bus.page_listeners("e");
    ASSERT_EQ(listeners.size(), 2u);
    EXPECT_EQ(listeners[0].id, p1);
    EXPECT_EQ(listeners[0].view, 1u);
    EXPECT_EQ(listeners[0].handler, 10u);

    // A page can remove only its own listeners: not another view's, not a native one.
    EXPECT_FALSE(bus.unlisten_page(1, p2));
    EXPECT_FALSE(bus.unlisten_page(1, native));
    int native_calls = 0;
    bus.listen_any("check", [&](const Event&) { ++native_calls; });
    EXPECT_TRUE(bus.unlisten_page(2, p2));
    EXPECT_EQ(bus.page_listeners("e").size(), 1u);

    // forget_view drops every listener of view 1 under any name but leaves native ones, as the
    // later emit to "check" shows.
    bus.forget_view(1);
    EXPECT_TRUE(bus.page_listeners("e").empty());
    EXPECT_TRUE(bus.page_listeners("f").empty());
    bus.emit_native("check", "0");
    EXPECT_EQ(native_calls, 1);
}

// A page asks for listeners: each view may hold only so many, whatever their names, and the
// bound counts each view on its own and frees up as listeners go.
TEST(EventBus, PageListenersAreBoundedPerView) {
    EventBus bus;
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < EventBus::kMaxPageListeners; ++i) {
        // Names alternate, so the bound counts a view's listeners across all names, and half of
        // them end up under "e".
        auto id = bus.listen_page(i % 2 ? "e" : "f", 1, i);
        ASSERT_TRUE(id.has_value()) << i;
        ids.push_back(*id);
    }
    EXPECT_FALSE(bus.listen_page("e", 1, 999).has_value());
    EXPECT_FALSE(bus.listen_page("other", 1, 999).has_value());
    EXPECT_EQ(bus.page_listeners("e").size(), EventBus::kMaxPageListeners / 2);

    // Another view has its own count. Removing one listener frees one place, and forget_view frees
    // them all.
    EXPECT_TRUE(bus.listen_page("e", 2, 1).has_value());  // another view
    EXPECT_TRUE(bus.unlisten_page(1, ids.front()));
    EXPECT_TRUE(bus.listen_page("e", 1, 1000).has_value());
    EXPECT_FALSE(bus.listen_page("e", 1, 1001).has_value());
    bus.forget_view(1);
    EXPECT_TRUE(bus.listen_page("e", 1, 1002).has_value());
}

TEST(EventBus, ConcurrentListenAndEmit) {
    EventBus bus;
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto id = bus.listen_any("e", [&](const Event&) { ++calls; });
                bus.emit_native("e", "0");
                bus.unlisten(id);
            }
        });
    for (auto& t : threads) t.join();
    // Each emit reaches at least the listener its own thread just added, so 4 × 200 emits make at
    // least 800 calls. More are possible, since other threads' listeners may be present at the
    // time.
    EXPECT_GE(calls.load(), 800);
}

}  // namespace
