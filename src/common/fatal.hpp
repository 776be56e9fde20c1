#pragma once
#include <source_location>
#include <string_view>

namespace qmr {

// The program's one way to stop on a condition it cannot recover from: writes the thread's
// name, the source position and the message to standard error, then exits with status 101.
[[noreturn]] void fatal_stop(std::string_view message,
                             std::source_location where = std::source_location::current());

// The two halves of fatal_stop, for a stop that unwinds to its thread before the process ends:
// the report alone, and the exit with status 101 after writing `lines` unchanged.
void report_stop(std::string_view message,
                 std::source_location where = std::source_location::current());
[[noreturn]] void exit_stopped(std::string_view lines = {});

}  // namespace qmr
