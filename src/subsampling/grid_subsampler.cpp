#include "subsampling/grid_subsampler.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "subsampling/subsample_common.hpp"

namespace morva::subsampling {

namespace {

int bit_width(std::int64_t v) {
    int b = 0;
    while (b < 63 && (v >> b) != 0) ++b;
    return b;
}

}  // namespace

void subsample_mask(const float* coords, std::size_t n, float min_distance,
                    std::vector<std::uint8_t>& keep) {
    const float d = min_distance;
    if (!(d > 0.0f)) throw std::runtime_error("min_distance must be > 0");
    keep.assign(n, 0);
    if (n == 0) return;
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::runtime_error("coords has more than 2147483647 points");
    }

    ShiftedCloud cloud;
    cloud.coords = coords;
    cloud.n = n;
    cloud.d = d;
    // Per-axis minimum; a NaN in a later row is passed over, a NaN in row 0 stays.
    for (int a = 0; a < 3; ++a) cloud.m[a] = coords[a];
    for (std::size_t i = 1; i < n; ++i) {
        for (int a = 0; a < 3; ++a) {
            const float v = coords[3 * i + a];
            if (cloud.m[a] > v) cloud.m[a] = v;
        }
    }
    cloud.inv = 1.0f / d;
    cloud.d2 = static_cast<double>(d * d);

    // A point with a non-finite shifted coordinate has a NaN or infinite distance to every
    // other point: it is kept and suppresses nothing, so it stays out of the grid (many
    // such points would otherwise share one cell and make the scan quadratic).
    // The other points are undecided; their cell coordinates decide which grid is used.
    std::vector<std::uint8_t> alive(n, 0);
    std::int64_t max_cell[3] = {0, 0, 0};
    bool cells_in_range = true;
    for (std::size_t i = 0; i < n; ++i) {
        const float s0 = cloud.s(i, 0), s1 = cloud.s(i, 1), s2 = cloud.s(i, 2);
        if (!(std::isfinite(s0) && std::isfinite(s1) && std::isfinite(s2))) {
            keep[i] = 1;
            continue;
        }
        alive[i] = 1;
        const float s[3] = {s0, s1, s2};
        for (int a = 0; a < 3; ++a) {
            const std::int64_t c = cell_coordinate(s[a], cloud.inv);
            // Shifted coordinates are never negative, so a negative cell is the
            // out-of-range marker.
            if (c < 0) cells_in_range = false;
            else if (c > max_cell[a]) max_cell[a] = c;
        }
    }
    // A dense grid over the bounding box when its cells are few, else the hash grid.
    const int bits = bit_width(max_cell[0]) + bit_width(max_cell[1]) + bit_width(max_cell[2]);
    const std::int64_t extent[3] = {max_cell[0] + 1, max_cell[1] + 1, max_cell[2] + 1};
    if (cells_in_range && bits <= 62 &&
        static_cast<std::uint64_t>(extent[0] * extent[1] * extent[2]) <= 8 * static_cast<std::uint64_t>(n) + 4096) {
        suppress_with_dense_grid(cloud, extent, alive, keep);
    } else {
        suppress_with_hash_grid(cloud, alive, keep);
    }
}

}  // namespace morva::subsampling
