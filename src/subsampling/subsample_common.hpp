// What the two grid searches of the subsampler share: the cloud with its cell mapping,
// the per-axis cell range of a search and the inclusive distance test.
//
// Distances are computed in double from the caller's own float32 coordinates, never from a
// shifted copy, so no other point (a far outlier, say) can move a point across the
// threshold. The cells only restrict which points are tested: any monotone map from
// coordinate to cell number finds every neighbour, so the map is chosen to be monotone
// and never to overflow.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/grid/cell_range.hpp"

namespace morva::subsampling {

// Cell numbers stay within +-(2^61 + 2^60), so differences of two fit a signed 64-bit value.
inline constexpr std::int64_t kLinearCells = std::int64_t{1} << 61;

// Monotone map from a product (coordinate times cells per unit length) to a cell number:
// the floor while it is below 2^61 in magnitude, beyond that a number that follows the
// bits of the double (monotone for doubles of one sign), so far points still get cells
// of their own instead of all sharing one overflow cell.
//
// Not the cell rule of `features` (cell_from_product): that rule is part of what
// `features` returns, while these cell numbers never leave the subsampler. Its one cell
// -2^63 for everything out of range would put all far points in one cell, searched in
// full from each of them, and a range whose top bound overflows would come out empty and
// lose neighbours.
inline std::int64_t cell_of_product(double p) {
    if (std::fabs(p) < 2305843009213693952.0) {
        // floor by truncation (std::floor is a library call on plain x86-64); exact, as
        // t is p itself once p needs more than 53 bits
        const auto t = static_cast<std::int64_t>(p);
        return static_cast<double>(t) > p ? t - 1 : t;
    }
    if (!(p == p)) return -kLinearCells;  // not reached for finite points
    const double a = std::fabs(p);
    std::uint64_t bits = 0, base = 0;
    const double limit = 2305843009213693952.0;
    std::memcpy(&bits, &a, sizeof bits);
    std::memcpy(&base, &limit, sizeof base);
    const auto c = kLinearCells + static_cast<std::int64_t>((bits - base) >> 2);
    return p > 0 ? c : -c;
}

struct GridCloud {
    const float* coords = nullptr;  // n rows of x, y, z, as the caller gave them
    std::size_t n = 0;
    double inv = 0;    // cells per unit length, 1 / d in double
    double reach = 0;  // at least the largest per-axis offset of a pair that passes the test
    double d2 = 0;     // d * d rounded to single precision
    double origin[3] = {0, 0, 0};  // where cell 0 starts on each axis

    float x(std::size_t i, int a) const { return coords[3 * i + a]; }
    std::int64_t cell(double v, int a) const { return cell_of_product((v - origin[a]) * inv); }
    CellKey key(std::size_t i) const {
        return {cell(x(i, 0), 0), cell(x(i, 1), 1), cell(x(i, 2), 2)};
    }
};


// Cells that may hold a point passing the distance test against v along one axis. A
// float32 value u that can pass lies in [v - reach, v + reach] exactly; rounding the bounds
// in double cannot carry them past u (u is a double too), and the cell map is monotone, so
// u's cell lies in the range. Unlike the radius query of `features`, the bounds take the
// widened reach (the threshold d2 is d * d rounded) and this file's cell map.
inline CellRange cell_range(const GridCloud& cloud, float v, int a) {
    const double vd = static_cast<double>(v);
    return {cloud.cell(vd - cloud.reach, a), cloud.cell(vd + cloud.reach, a)};
}

// Squared distance in double from single-precision coordinates, summed (x + y) + z.
inline double squared_distance(float xj, float yj, float zj, double xi, double yi, double zi) {
    const double dx = static_cast<double>(xj) - xi;
    const double dy = static_cast<double>(yj) - yi;
    const double dz = static_cast<double>(zj) - zi;
    return (dx * dx + dy * dy) + dz * dz;
}

// Suppression with the hash grid keyed by CellKey: works for any cell numbers.
// `alive` is 1 for the finite points still undecided; keep[i] is set for kept points.
void suppress_with_hash_grid(const GridCloud& cloud, std::vector<std::uint8_t>& alive,
                             std::vector<std::uint8_t>& keep);

// Suppression with a dense grid over cells [lo, lo + extent) per axis; every finite
// point's cell must lie inside, and the product of the extents must be small.
void suppress_with_dense_grid(const GridCloud& cloud, const std::int64_t lo[3],
                              const std::int64_t extent[3], std::vector<std::uint8_t>& alive,
                              std::vector<std::uint8_t>& keep);

}  // namespace morva::subsampling
