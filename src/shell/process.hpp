#pragma once
// The process's own command line, read back from the kernel: the program is started without
// its arguments being handed on.
#include <string>
#include <string_view>
#include <vector>

namespace qmr::shell {

// This process's arguments, program path first, each as the bytes it was given (/proc/self/
// cmdline); empty when that cannot be read.
std::vector<std::string> process_arguments();

// The arguments in /proc/self/cmdline form (each ended by a NUL byte), program path first.
std::vector<std::string> split_command_line(std::string_view bytes);

}  // namespace qmr::shell
