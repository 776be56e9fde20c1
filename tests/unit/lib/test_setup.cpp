#include <gtest/gtest.h>

#include <string>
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
        // Brackets keep empty or space-led arguments visible, so {program, "--autostart"} prints
        // "[/usr/bin/qmr-desktop][--autostart]".
        for (const auto& a : c.args) shown += "[" + a + "]";
        // EXPECT_EQ rather than ASSERT_EQ, so one failing case still lets the rest run.
        EXPECT_EQ(start_visible(c.args), c.visible) << shown;
    }
}

}  // namespace
}  // namespace qmr
