/*
 * Lays a grid of cubic cells over a subset of points and orders that subset by the Morton code of
 * its cells. The grid fixes the origin, scale and bit count; the ordering must use the grid built
 * over the same subset, since cell() relies on coordinates inside its box.
 */
#include "velmask/contact_grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "frame/spatial_sort.hpp"

namespace morva::velmask {

ContactGrid grid_over(const std::vector<Vec3f>& points, const std::vector<std::uint32_t>& subset,
                   double size) {
    ContactGrid grid;
    if (subset.empty()) return grid;
    double hi[3];
    for (int d = 0; d < 3; ++d) grid.lo[d] = hi[d] = points[subset[0]][d];
    for (const std::uint32_t i : subset) {
        for (int d = 0; d < 3; ++d) {
            grid.lo[d] = std::min(grid.lo[d], static_cast<double>(points[i][d]));
            hi[d] = std::max(hi[d], static_cast<double>(points[i][d]));
        }
    }
    const double extent = std::max({hi[0] - grid.lo[0], hi[1] - grid.lo[1], hi[2] - grid.lo[2]});
    if (extent <= 0.0) return grid;  // one cell holds everything

    // Both divisions round, so the fit is tested on the products that cell() forms.
    const double limit = static_cast<double>(ContactGrid::kMaxCellsPerAxis);
    double inv = (size > 0.0 && std::isfinite(size)) ? 1.0 / size : 0.0;
    if (!(inv > 0.0) || !(extent * inv < limit)) {
        // The largest coordinate then comes to about 2^20 - 2, which leaves room for rounding
        // below the limit.
        inv = (limit - 2.0) / extent;
        grid.requested_size = false;
    }
    grid.inv_size = inv;
    // The longest axis decides the bit count: a top cell of 5 needs 3 bits, a top cell of 0 none.
    const auto top = static_cast<std::uint64_t>(extent * inv);
    while (grid.bits < 20 && (std::uint64_t{1} << grid.bits) <= top) ++grid.bits;
    return grid;
}

std::vector<std::uint32_t> cell_order(const std::vector<Vec3f>& points,
                                      const std::vector<std::uint32_t>& subset,
                                      const ContactGrid& grid) {
    std::vector<KeyedIndex> keyed(subset.size());
    for (std::size_t i = 0; i < subset.size(); ++i) {
        const Vec3f& p = points[subset[i]];
        keyed[i] = {morton_code(grid.cell(p, 0), grid.cell(p, 1), grid.cell(p, 2)), subset[i]};
    }
    // Codes interleave three coordinates of grid.bits each, so higher key bits are zero and need
    // no sorting.
    return sorted_indices(keyed, 3 * grid.bits);
}

}  // namespace morva::velmask
