#pragma once

namespace qmr {

// The program: builds the context on its own thread, builds the shell, runs the loop.
[[noreturn]] void run();

}  // namespace qmr
