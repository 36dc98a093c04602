/*
 * Checks with a table how first_window_size fits a configured window into the work area: width and
 * height are cut separately, and an absent or empty area leaves the configuration as it is.
 */
#include <gtest/gtest.h>

#include "velmor_daveziz_lib/shell/window_size.hpp"

namespace velmor_daveziz_lib::shell {
namespace {

TEST(FirstWindowSize, TheConfiguredSizeWhereItFitsElseTheWorkArea) {
    const WindowSize configured{.width = 1200, .height = 700, .min_width = 600, .min_height = 400};
    struct Case {
        const char* what;
        std::optional<WorkArea> area;
        WindowSize size;
    };
    // At 1024x768 just the width is cut, since 700 already fits; at 480x320 the minimum of 600x400
    // drops as well, so it does not exceed the size.
    const Case cases[] = {
        {"a large screen", WorkArea{1920, 1040}, {1200, 700, 600, 400}},
        {"exactly the configured size", WorkArea{1200, 700}, {1200, 700, 600, 400}},
        {"1024x768 without a window manager", WorkArea{1024, 768}, {1024, 700, 600, 400}},
        {"1280x720 with a panel of 32 pixels", WorkArea{1280, 688}, {1200, 688, 600, 400}},
        {"800x600 less a panel", WorkArea{800, 570}, {800, 570, 600, 400}},
        {"smaller than the minimum", WorkArea{480, 320}, {480, 320, 480, 320}},
        {"no monitor reported", std::nullopt, {1200, 700, 600, 400}},
        {"an empty work area", WorkArea{0, 0}, {1200, 700, 600, 400}},
    };
    for (const Case& c : cases) EXPECT_EQ(first_window_size(configured, c.area), c.size) << c.what;
}

}  // namespace
}  // namespace velmor_daveziz_lib::shell
