/*
 * Shrinks the configured window size to fit the work area; without a usable area it stays
 * unchanged.
 */
#include "velmor_daveziz_lib/shell/window_size.hpp"

#include <algorithm>

namespace velmor_daveziz_lib::shell {

WindowSize first_window_size(const WindowSize& configured, const std::optional<WorkArea>& work_area) {
    if (!work_area || work_area->width <= 0 || work_area->height <= 0) return configured;
    WindowSize size = configured;
    size.width = std::min(configured.width, work_area->width);
    size.height = std::min(configured.height, work_area->height);
    // Capped by the reduced width: 1200 on a 1024 wide area gives 1024, so a minimum of 1100 also
    // becomes 1024.
    size.min_width = std::min(configured.min_width, size.width);
    size.min_height = std::min(configured.min_height, size.height);
    return size;
}

}  // namespace velmor_daveziz_lib::shell
