// Keeping the main window inside its monitor's work area before it is shown.
#pragma once

#include <optional>

namespace corvex::window_fit {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// The inner (client) size the window should get so that it, with its frame,
// fits into `work_area`; none when it fits already or nothing sensible can be
// done (the work area is not larger than the frame). The frame is the outer
// size minus the inner size, never negative. A window is never enlarged, and a
// window that fits is left alone.
std::optional<Size> fitted_inner_size(Size work_area, Size inner, Size outer);

}  // namespace corvex::window_fit
