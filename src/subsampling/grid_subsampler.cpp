#include "subsampling/grid_subsampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "features/cell_key.hpp"
#include "subsampling/cell_grid.hpp"

namespace morva::subsampling {

namespace {

struct Range {
    std::int64_t lo;
    std::int64_t hi;
};

// Cells that may hold a point within d of s along one axis (sum and difference in double).
Range cell_range(float s, float d, float inv) {
    const double sd = static_cast<double>(s);
    const double dd = static_cast<double>(d);
    const double id = static_cast<double>(inv);
    return {cell_from_product((sd - dd) * id), cell_from_product((sd + dd) * id)};
}

bool finite_row(const float* p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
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

    // Per-axis minimum; a NaN in a later row is passed over, a NaN in row 0 stays.
    float m[3] = {coords[0], coords[1], coords[2]};
    for (std::size_t i = 1; i < n; ++i) {
        for (int a = 0; a < 3; ++a) {
            const float v = coords[3 * i + a];
            if (m[a] > v) m[a] = v;
        }
    }

    std::vector<float> shifted(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (int a = 0; a < 3; ++a) shifted[3 * i + a] = coords[3 * i + a] - m[a];
    }
    const float inv = 1.0f / d;
    const float d2 = d * d;
    const double d2d = static_cast<double>(d2);

    // A point with a non-finite shifted coordinate has a NaN or infinite distance to every
    // other point: it is kept and suppresses nothing, so it stays out of the grid (many
    // such points would otherwise share one cell and make the scan quadratic).
    std::vector<std::uint8_t> alive(n, 1);
    CellGrid grid(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float* s = &shifted[3 * i];
        if (!finite_row(s)) {
            alive[i] = 0;
            keep[i] = 1;
            continue;
        }
        const CellKey key = cell_key_of(s, inv);
        grid.add(static_cast<std::uint32_t>(i), s, key, CellKeyHash{}(key));
    }
    grid.finish();
    shifted = {};

    // Points are taken in small batches: the candidate cells of every still-alive point of
    // a batch are looked up first, stage by stage (table slots, then cells, then member
    // runs), so that their memory is fetched in parallel; the suppression itself then runs
    // strictly in index order. A point killed inside its own batch is simply skipped.
    constexpr std::size_t kBatch = 8;
    std::vector<CellKey> keys;
    std::vector<std::uint32_t> hashes;
    std::vector<std::uint32_t> found;
    std::size_t key_end[kBatch + 1];
    std::size_t found_end[kBatch + 1];
    std::vector<std::uint64_t> mix_y, mix_z;
    const GridMember* members = grid.members();
    for (std::size_t base = 0; base < n; base += kBatch) {
        const std::size_t count = std::min(kBatch, n - base);
        keys.clear();
        hashes.clear();
        key_end[0] = 0;
        for (std::size_t b = 0; b < count; ++b) {
            const std::size_t i = base + b;
            if (alive[i]) {
                const float* p = &coords[3 * i];
                const Range rx = cell_range(p[0] - m[0], d, inv);
                const Range ry = cell_range(p[1] - m[1], d, inv);
                const Range rz = cell_range(p[2] - m[2], d, inv);
                if (rx.lo <= rx.hi && ry.lo <= ry.hi && rz.lo <= rz.hi) {
                    mix_y.clear();
                    for (std::int64_t c = ry.lo;; ++c) {
                        mix_y.push_back(cell_coordinate_mix(c));
                        if (c == ry.hi) break;
                    }
                    mix_z.clear();
                    for (std::int64_t c = rz.lo;; ++c) {
                        mix_z.push_back(cell_coordinate_mix(c));
                        if (c == rz.hi) break;
                    }
                    for (std::int64_t cx = rx.lo;; ++cx) {
                        const std::uint64_t hx = cell_coordinate_mix(cx);
                        std::int64_t cy = ry.lo;
                        for (std::uint64_t hy : mix_y) {
                            std::int64_t cz = rz.lo;
                            for (std::uint64_t hz : mix_z) {
                                const std::uint32_t h = combine_cell_mix(hx, hy, hz);
                                if (grid.maybe_occupied(h)) {
                                    grid.prefetch_slot(h);
                                    keys.push_back(CellKey{cx, cy, cz});
                                    hashes.push_back(h);
                                }
                                ++cz;
                            }
                            ++cy;
                        }
                        if (cx == rx.hi) break;
                    }
                }
            }
            key_end[b + 1] = keys.size();
        }
        found.clear();
        found_end[0] = 0;
        for (std::size_t b = 0; b < count; ++b) {
            for (std::size_t k = key_end[b]; k < key_end[b + 1]; ++k) {
                const std::uint32_t cell = grid.find_tag(hashes[k]);
                if (cell != CellGrid::kNoCell) {
                    grid.prefetch_cell(cell);
                    found.push_back(static_cast<std::uint32_t>(k));
                }
            }
            found_end[b + 1] = found.size();
        }
        // Second pass resolves the keys (tags may collide) and prefetches member runs.
        std::size_t kept_cells = 0;
        for (std::size_t b = 0; b < count; ++b) {
            const std::size_t first = kept_cells;
            for (std::size_t f = found_end[b]; f < found_end[b + 1]; ++f) {
                const std::uint32_t k = found[f];
                const std::uint32_t cell = grid.find(keys[k], hashes[k]);
                if (cell != CellGrid::kNoCell) {
                    __builtin_prefetch(members + grid.cell(cell).begin);
                    found[kept_cells++] = cell;
                }
            }
            found_end[b] = first;
        }
        found_end[count] = kept_cells;
        for (std::size_t b = 0; b < count; ++b) {
            const std::size_t i = base + b;
            if (!alive[i]) continue;
            keep[i] = 1;
            const float* p = &coords[3 * i];
            const double xi = p[0] - m[0], yi = p[1] - m[1], zi = p[2] - m[2];
            for (std::size_t f = found_end[b]; f < found_end[b + 1]; ++f) {
                const GridCell& c = grid.cell(found[f]);
                for (const GridMember* it = members + c.begin; it != members + c.end; ++it) {
                    const std::uint32_t j = it->index;
                    if (j == i || !alive[j]) continue;
                    const double dx = static_cast<double>(it->x) - xi;
                    const double dy = static_cast<double>(it->y) - yi;
                    const double dz = static_cast<double>(it->z) - zi;
                    if ((dx * dx + dy * dy) + dz * dz <= d2d) alive[j] = 0;
                }
            }
        }
    }
}

}  // namespace morva::subsampling
