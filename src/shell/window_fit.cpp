/*
 * Works out, by arithmetic alone, the client size that brings a window and its frame inside a work
 * area.
 */
#include "shell/window_fit.hpp"

#include <algorithm>

namespace corvex::window_fit {

std::optional<Size> fitted_inner_size(Size work_area, Size inner, Size outer) {
    int frame_w = std::max(0, outer.width - inner.width);
    int frame_h = std::max(0, outer.height - inner.height);
    int room_w = work_area.width - frame_w;
    int room_h = work_area.height - frame_h;
    if (room_w <= 0 || room_h <= 0) return std::nullopt;
    if (inner.width <= room_w && inner.height <= room_h) return std::nullopt;
    // With work area 1000x700, inner 1200x600 and outer 1210x640 the room is 990x660, so the
    // result is 990x600.
    return Size{std::min(inner.width, room_w), std::min(inner.height, room_h)};
}

}  // namespace corvex::window_fit
