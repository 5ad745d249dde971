// Coordinates the KD-tree modules refuse up front. Non-finite values break the tree's
// build (NaN splits). Huge finite values break the single-precision arithmetic around
// it: a squared distance that overflows to infinity is never taken by a nearest-
// neighbour search (it starts from the largest float), and plane fits through far
// points overflow into normals that are not finite.
#pragma once

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "frame/point_cloud.hpp"

namespace morva {

inline constexpr const char* kNonFiniteCoordsMessage =
    "coords must not contain NaN or infinite values";
inline constexpr const char* kHugeCoordsMessage = "coords must not exceed 1e18 in magnitude";

// Largest accepted coordinate magnitude (the float nearest 1e18). Two points within it
// differ by at most 2e18 per axis; a squared distance is then at most 3 * 4e36 and the
// tree's running bound (a squared distance plus one more axis term) at most 1.6e37,
// twenty times below the single-precision maximum of 3.4e38.
inline constexpr float kMaxCoordMagnitude = 1e18f;

enum class CoordsProblem { none, non_finite, too_large };

inline CoordsProblem row_problem(const Vec3f& p) {
    constexpr float limit = kMaxCoordMagnitude;
    // Every comparison with NaN is false, so NaN falls through to the finite test.
    if (std::fabs(p[0]) <= limit && std::fabs(p[1]) <= limit && std::fabs(p[2]) <= limit) {
        return CoordsProblem::none;
    }
    if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) {
        return CoordsProblem::non_finite;
    }
    return CoordsProblem::too_large;
}

// Throws std::runtime_error when a row of `rows` for which keep(i) holds is unusable;
// a non-finite value anywhere among them wins over a huge one.
template <class Keep>
inline void require_usable_coords(const std::vector<Vec3f>& rows, Keep keep) {
    bool too_large = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const CoordsProblem problem = row_problem(rows[i]);
        if (problem == CoordsProblem::none || !keep(i)) continue;
        if (problem == CoordsProblem::non_finite) throw std::runtime_error(kNonFiniteCoordsMessage);
        too_large = true;
    }
    if (too_large) throw std::runtime_error(kHugeCoordsMessage);
}

inline void require_usable_coords(const std::vector<Vec3f>& rows) {
    require_usable_coords(rows, [](std::size_t) { return true; });
}

}  // namespace morva
