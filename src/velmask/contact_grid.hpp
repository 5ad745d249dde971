// The grid of cubic cells of the contact search over a set of points, and the order of
// the points along a Morton (z-order) curve through its cells. Radius searches made in this order over a
// tree built on the reordered points touch memory that is mostly in cache; on a
// shuffled scan this is several times faster than point order. Points of one cell come
// out next to each other.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/point_cloud.hpp"

namespace morva::velmask {

struct ContactGrid {
    static constexpr std::uint32_t kMaxCellsPerAxis = 1u << 20;

    double lo[3] = {0.0, 0.0, 0.0};
    double inv_size = 0.0;      // 1 / cell edge; 0 when all points coincide
    int bits = 0;               // bits of a cell coordinate (at most 20)
    bool requested_size = true; // false when the cells had to be enlarged to fit

    // Cell coordinate along axis d of a point inside the grid's box: in [0, 2^bits).
    std::uint32_t cell(const Vec3f& p, int d) const {
        // p >= lo, so q >= 0, and q < 2^20 by construction: truncation is a floor here
        // and the conversion is defined.
        const double q = (static_cast<double>(p[d]) - lo[d]) * inv_size;
        return static_cast<std::uint32_t>(q);
    }
};

// Grid over the points listed in `subset` (finite coordinates) with cells of edge
// `size`, or of the smallest edge that keeps every axis below 2^20 cells.
ContactGrid grid_over(const std::vector<Vec3f>& points, const std::vector<std::uint32_t>& subset,
                   double size);

// The entries of `subset` sorted by the Morton code of their cell in `grid`; ties keep
// the order of `subset`.
std::vector<std::uint32_t> cell_order(const std::vector<Vec3f>& points,
                                      const std::vector<std::uint32_t>& subset,
                                      const ContactGrid& grid);

}  // namespace morva::velmask
