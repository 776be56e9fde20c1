#pragma once
// What the end-to-end helper programs share: one line of output at a time, whole, from any thread.
#include <cstdio>
#include <mutex>
#include <string>

namespace qmr::e2e {

inline std::mutex print_lock;

// Prints the line and flushes it at once: the test reads standard output as it comes.
inline void say(const std::string& line) {
    std::lock_guard guard(print_lock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace qmr::e2e
