#pragma once
// The context builder thread: build_context runs once, at start-up, on a thread of its own with
// a large stack, and run() waits for it at once.
#include <functional>

#include "context/context.hpp"

namespace qmr {

using ContextBuilder = std::function<context::ApplicationContext(context::EmbeddedAssetTable)>;

inline constexpr std::size_t kContextThreadStackSize = std::size_t{8} * 1024 * 1024;
inline constexpr char kContextThreadName[] = "qmr-context";

// Moves the table into a new thread (8 MiB stack), builds the context there and returns it.
// Cannot start the thread: a fatal stop. The build fails (a faulty constant): one line on
// standard error and exit status 101. `build` is replaceable for tests only.
context::ApplicationContext build_context_on_thread(context::EmbeddedAssetTable table,
                                                    ContextBuilder build = context::build_context);

}  // namespace qmr
