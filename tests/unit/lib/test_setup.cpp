#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/setup.hpp"

namespace qmr {
namespace {

using Args = std::vector<std::string>;

TEST(StartVisible, HiddenOnlyForALoginStartWithoutALink) {
    const std::string program = "/usr/bin/qmr-desktop";
    const std::string link = "qmr://open?path=%2Fx";
    const struct {
        Args args;
        bool visible;
    } cases[] = {
        {{}, true},
        {{program}, true},
        {{program, "--autostart"}, false},
        {{program, "--autostart", "--autostart"}, false},
        {{"--autostart"}, false},  // the program path is tested like any argument
        {{program, "--autostart", link}, true},
        {{program, link, "--autostart"}, true},
        {{program, "--autostart", "qmr://"}, true},                 // the bare 6-byte prefix
        {{program, "--autostart", "qmr://open?path=//x"}, true},    // no URL parsing
        {{program, "--autostart", "QMR://open?path=%2Fx"}, false},  // case-sensitive prefix
        {{program, "--autostart", "qmr:open?path=%2Fx"}, false},
        {{program, "--autostart", "qmr:/"}, false},
        {{program, "--autostart", " qmr://open"}, false},
        {{program, "--autostart=1"}, true},
        {{program, "--AUTOSTART"}, true},
        {{program, "-autostart"}, true},
        {{program, link}, true},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(start_visible(c.args), c.visible) << shown;
    }
}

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
}  // namespace qmr
