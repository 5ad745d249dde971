// What the two grid searches of the subsampler share: the shifted-point view, the
// per-axis cell range of a search and the inclusive distance test.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "features/cell_key.hpp"

namespace morva::subsampling {

struct ShiftedCloud {
    const float* coords = nullptr;  // n rows of x, y, z
    std::size_t n = 0;
    float m[3] = {0, 0, 0};         // per-axis minimum the grid is anchored to
    float d = 0;                    // min_distance
    float inv = 0;                  // 1 / d, single precision
    double d2 = 0;                  // d * d rounded to single precision

    // Shifted coordinate of row i on axis a (a single-precision subtraction).
    float s(std::size_t i, int a) const { return coords[3 * i + a] - m[a]; }
};

struct CellRange {
    std::int64_t lo;
    std::int64_t hi;
};

// Cells that may hold a point within d of s along one axis (sum and difference in double).
inline CellRange cell_range(float s, float d, float inv) {
    const double sd = static_cast<double>(s);
    const double dd = static_cast<double>(d);
    const double id = static_cast<double>(inv);
    return {cell_from_product((sd - dd) * id), cell_from_product((sd + dd) * id)};
}

// Squared distance in double from single-precision coordinates, summed (x + y) + z.
inline double squared_distance(float xj, float yj, float zj, double xi, double yi, double zi) {
    const double dx = static_cast<double>(xj) - xi;
    const double dy = static_cast<double>(yj) - yi;
    const double dz = static_cast<double>(zj) - zi;
    return (dx * dx + dy * dy) + dz * dz;
}

// Suppression with the hash grid keyed by CellKey: works for any cell coordinates.
// `alive` is 1 for the finite points still undecided; keep[i] is set for kept points.
void suppress_with_hash_grid(const ShiftedCloud& cloud, std::vector<std::uint8_t>& alive,
                             std::vector<std::uint8_t>& keep);

// Suppression with a dense grid over cells [0, extent) per axis; every finite point's
// cell must lie inside, and the product of the extents must be small.
void suppress_with_dense_grid(const ShiftedCloud& cloud, const std::int64_t extent[3],
                              std::vector<std::uint8_t>& alive, std::vector<std::uint8_t>& keep);

}  // namespace morva::subsampling
