#include "common/fatal.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qmr {

void report_stop(std::string_view message, std::source_location where) {
    char name[64] = "<unnamed>";
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::string report = "thread '" + std::string(name) + "' stopped at " + where.file_name() +
                         ":" + std::to_string(where.line()) + ":" + std::to_string(where.column()) +
                         ":\n" + std::string(message) + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
}

void exit_stopped(std::string_view lines) {
    if (!lines.empty()) std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
    std::_Exit(101);
}

void fatal_stop(std::string_view message, std::source_location where) {
    report_stop(message, where);
    exit_stopped();
}

}  // namespace qmr
