#include "subsampling/grid_subsampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "frame/row_limit.hpp"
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
    require_rows_below(n, kRowsBelowSigned32, "coords");

    // A point with a NaN or infinite coordinate has no finite distance to any point: it is
    // kept and suppresses nothing, and stays out of the grid and of its bounds.
    std::vector<std::uint8_t> alive(n, 0);
    float lo_value[3] = {0, 0, 0}, hi_value[3] = {0, 0, 0};
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        const float* p = coords + 3 * i;
        if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) {
            keep[i] = 1;
            continue;
        }
        alive[i] = 1;
        for (int a = 0; a < 3; ++a) {
            if (!any || p[a] < lo_value[a]) lo_value[a] = p[a];
            if (!any || p[a] > hi_value[a]) hi_value[a] = p[a];
        }
        any = true;
    }
    if (!any) return;

    GridCloud cloud;
    cloud.coords = coords;
    cloud.n = n;
    // The threshold is d * d rounded to single precision; where that square overflows
    // float32 the exact square stands in, so a huge but finite distance still separates
    // points farther apart than it.
    cloud.d2 = static_cast<double>(d * d);
    if (std::isinf(cloud.d2)) cloud.d2 = static_cast<double>(d) * static_cast<double>(d);
    if (std::isinf(cloud.d2)) {
        // d is infinite: every finite distance is within it, so the first finite point
        // suppresses all the others.
        for (std::size_t i = 0; i < n; ++i) {
            if (alive[i]) {
                keep[i] = 1;
                break;
            }
        }
        return;
    }
    cloud.inv = 1.0 / static_cast<double>(d);
    // A pair passes only when each axis offset is at most sqrt(d2) up to double rounding;
    // sqrt(d2) can exceed d where d * d rounds up (far up when it is subnormal in float32).
    cloud.reach = std::max(static_cast<double>(d), std::sqrt(cloud.d2)) * (1.0 + 0x1p-20);
    // Cells start at the smallest finite coordinate when the extent is moderate. A far
    // point would make the offsets of all the others round to a few values (and share a
    // few cells), so an axis whose extent spans more than 2^40 cells keeps its cells
    // anchored at zero, where each coordinate's cell depends on that coordinate alone.
    for (int a = 0; a < 3; ++a) {
        const double span = (static_cast<double>(hi_value[a]) - lo_value[a]) * cloud.inv;
        if (span <= 0x1p40) cloud.origin[a] = lo_value[a];
    }

    // Bounds of the finite points' cells decide which grid is used.
    std::int64_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = cloud.cell(lo_value[a], a);
        hi[a] = cloud.cell(hi_value[a], a);
    }
    // A dense grid over the bounding box when its cells are few, else the hash grid.
    const std::int64_t extent[3] = {hi[0] - lo[0] + 1, hi[1] - lo[1] + 1, hi[2] - lo[2] + 1};
    const int bits = bit_width(extent[0]) + bit_width(extent[1]) + bit_width(extent[2]);
    if (bits <= 62 && static_cast<std::uint64_t>(extent[0] * extent[1] * extent[2]) <=
                          8 * static_cast<std::uint64_t>(n) + 4096) {
        suppress_with_dense_grid(cloud, lo, extent, alive, keep);
    } else {
        suppress_with_hash_grid(cloud, alive, keep);
    }
}

}  // namespace morva::subsampling
