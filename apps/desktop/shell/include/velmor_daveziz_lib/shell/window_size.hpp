// The main window's first size on the screen it opens on.
//
// Contract:
//   * The window opens at the configured size where that fits into the monitor's work area (the
//     screen less panels and docks), else at the work area's width or height in the direction that
//     does not fit: a window that runs over the screen's edge hides its own controls, and without a
//     window manager nobody moves or shrinks it.
//   * The minimum size never exceeds the first size, so that a small screen still gets a window
//     within its edges; on a screen that holds it, the configured minimum stays.
//   * Without a known work area (no monitor reported, or an empty one) the configured sizes stand.
#pragma once

#include <optional>

namespace velmor_daveziz_lib::shell {

struct WindowSize {
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

struct WorkArea {
    int width = 0;
    int height = 0;
};

WindowSize first_window_size(const WindowSize& configured, const std::optional<WorkArea>& work_area);

}  // namespace velmor_daveziz_lib::shell
