// The box that tarnel lays its chunk grid and its voxel grid over: the points' per-axis
// extremes, widened by 0.001 on each side so that no point lies on the box's upper face.
#pragma once

#include <algorithm>
#include <cstddef>

#include "frame/point_cloud.hpp"

namespace morva::tarnel {

struct PaddedBounds {
    float lo[3];
    float hi[3];
};

// `count` points, the i-th read as `point(i)` (a Vec3f); count must be at least 1.
template <class PointAt>
PaddedBounds padded_bounds(std::size_t count, PointAt point) {
    PaddedBounds b{{3.4028235e38f, 3.4028235e38f, 3.4028235e38f},
                   {-3.4028235e38f, -3.4028235e38f, -3.4028235e38f}};
    for (std::size_t i = 0; i < count; ++i) {
        const Vec3f& p = point(i);
        for (int a = 0; a < 3; ++a) {
            b.lo[a] = std::min(b.lo[a], p[a]);
            b.hi[a] = std::max(b.hi[a], p[a]);
        }
    }
    for (int a = 0; a < 3; ++a) {
        b.lo[a] = b.lo[a] - 0.001f;
        b.hi[a] = b.hi[a] + 0.001f;
    }
    return b;
}

}  // namespace morva::tarnel
