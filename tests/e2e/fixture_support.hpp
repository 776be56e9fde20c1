#pragma once
// What the end-to-end helper programs share: one line of output at a time, whole, from any
// thread, and requests read from standard input.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace qmr::e2e {

inline std::mutex print_lock;

// Prints the line and flushes it at once: the test reads standard output as it comes.
inline void say(const std::string& line) {
    std::lock_guard guard(print_lock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Hands each non-empty line of standard input to serve(line) on a thread of its own, so every
// request is made off the main thread.
template <class Serve>
void serve_stdin_lines(Serve serve) {
    std::thread([serve = std::move(serve)] {
        std::string line;
        while (std::getline(std::cin, line))
            if (!line.empty()) serve(line);
    }).detach();
}

}  // namespace qmr::e2e
