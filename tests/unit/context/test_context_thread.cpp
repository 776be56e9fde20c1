/*
 * Tests build_context_on_thread. The builder callback must run on a separate thread named
 * kContextThreadName with an 8 MiB stack, and the context it returns is handed back to the caller.
 * A BuildFailure ends the process with status 101 after one closing line on standard error.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "context/constants.hpp"
#include "lib/context_thread.hpp"

namespace qmr {
namespace {

TEST(ContextThread, BuildsOnANamedThreadWithAnEightMebibyteStack) {
    std::string name;
    std::size_t stack_size = 0;
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    auto context = build_context_on_thread(
        context::generated_asset_table(), [&](context::EmbeddedAssetTable table) {
            // 16 bytes holds the longest Linux thread name, 15 characters plus the terminator.
            char buffer[16] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            name = buffer;
            pthread_attr_t attr;
            // If the attributes cannot be read, stack_size stays 0 and the size check fails.
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &stack_size);
                pthread_attr_destroy(&attr);
            }
            other_thread = !pthread_equal(pthread_self(), caller);
            return context::build_context(std::move(table));
        });
    EXPECT_TRUE(other_thread);
    EXPECT_EQ(name, kContextThreadName);
    // 8 × 1024 × 1024 = 8,388,608 bytes.
    EXPECT_EQ(stack_size, 8'388'608u);
    EXPECT_EQ(context.configuration.product_name, "QMR");
    ASSERT_TRUE(context.embedded_pages);
    EXPECT_EQ(context.embedded_pages->iter().size(), 6u);
}

// A faulty constant: the build's report, then exactly one line of ours, and status 101.
TEST(ContextThreadDeathTest, FaultyConstantEndsWithStatus101AndOneLine) {
    // The threadsafe style re-runs the test binary in the child, which suits code that starts
    // threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto faulty_version = [](context::EmbeddedAssetTable table) {
        context::generated::ContextConstants constants = context::generated::constants();
        constants.version_text = "1.0.x";
        return context::build_context_from(constants, std::move(table));
    };
    EXPECT_EXIT(build_context_on_thread(context::generated_asset_table(), faulty_version),
                ::testing::ExitedWithCode(101),
                "^thread 'qmr-context' stopped at [^\n]+\npackage version \"1\\.0\\.x\": [^\n]+\n"
                "the generated context failed during its creation\n$");
}

TEST(ContextThreadDeathTest, BuildFailureFromAnyStepEndsWithStatus101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto failing = [](context::EmbeddedAssetTable) -> context::ApplicationContext {
        throw context::BuildFailure{"faulty"};
    };
    EXPECT_EXIT(build_context_on_thread(context::generated_asset_table(), failing),
                ::testing::ExitedWithCode(101),
                "^the generated context failed during its creation\n$");
}

}  // namespace
}  // namespace qmr
