/*
 * Checks split_command_line, which turns a NUL-separated buffer into arguments: each NUL ends one,
 * two in a row give an empty argument, a last argument without its NUL is kept, and bytes pass
 * unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "shell/process.hpp"

namespace qmr::shell {
namespace {

using Args = std::vector<std::string>;

// The sv literals keep the embedded NULs, which a plain string literal would stop at.
TEST(SplitCommandLine, NulTerminatedArguments) {
    using namespace std::string_view_literals;
    EXPECT_EQ(split_command_line(""sv), Args{});
    EXPECT_EQ(split_command_line("qmr-desktop\0"sv), Args{"qmr-desktop"});
    EXPECT_EQ(split_command_line("a\0--autostart\0qmr://open\0"sv),
              (Args{"a", "--autostart", "qmr://open"}));
    EXPECT_EQ(split_command_line("a\0\0b\0"sv), (Args{"a", "", "b"}));  // an empty argument
    EXPECT_EQ(split_command_line("a\0b"sv), (Args{"a", "b"}));          // a missing last NUL
    EXPECT_EQ(split_command_line("\xff\xfe\0"sv), Args{"\xff\xfe"});    // bytes kept as given
}

}  // namespace
}  // namespace qmr::shell
