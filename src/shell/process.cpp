/*
 * Reads this process's arguments back from /proc/self/cmdline and splits the NUL-ended bytes into
 * one string each; an unreadable file or empty bytes give no arguments.
 */
#include "shell/process.hpp"

#include <fstream>
#include <iterator>

namespace qmr::shell {

std::vector<std::string> process_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    if (!file) return {};
    std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return split_command_line(bytes);
}

std::vector<std::string> split_command_line(std::string_view bytes) {
    std::vector<std::string> args;
    while (!bytes.empty()) {
        const auto end = bytes.find('\0');
        args.emplace_back(bytes.substr(0, end));
        // A last argument without a closing NUL is still kept; "a\0b\0" gives "a" and "b", with no
        // empty argument after the final NUL.
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + 1);
    }
    return args;
}

}  // namespace qmr::shell
