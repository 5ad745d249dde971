// Radius-neighbour search over a VoxelHashIndex: every point within the radius of the
// query (inclusive), cells visited x outermost, z innermost, each cell's points ascending.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "features/cell_key.hpp"
#include "features/voxel_index.hpp"

namespace morva::features {

struct CellRange {
    std::int64_t lo;
    std::int64_t hi;
};

// Cells an axis must visit for the query coordinate q: floor((q - r) * inv) to
// floor((q + r) * inv), all in double precision, converted by the cell rule.
inline CellRange query_cell_range(float q, float radius, double inv) {
    const double qd = static_cast<double>(q);
    const double rd = static_cast<double>(radius);
    return {cell_from_product((qd - rd) * inv), cell_from_product((qd + rd) * inv)};
}

// Calls visit(j, dx, dy, dz) for every point j of `points` (rows of x, y, z) filed in
// `index` whose squared distance (dx² + dy²) + dz² from q, in float, is at most
// radius² (rounded to float); d = p_j - q. Nothing is found when radius or voxel_size is
// not positive (NaN finds nothing either: every distance test fails). `voxel_size` must
// be the cell edge of the build for every neighbour to be found. `scratch` is only used
// when the box around q holds far more cells than the index, and keeps its capacity.
// Every index stored in `index` must be a row of `points`.
template <class Visit>
void voxel_radius_visit(float radius, float qx, float qy, float qz, float voxel_size,
                        const VoxelHashIndex& index, const float* points,
                        std::vector<const VoxelCell*>& scratch, Visit&& visit) {
    if (0.0f >= radius || 0.0f >= voxel_size || index.cell_count() == 0) return;
    const float r2 = radius * radius;
    const double inv = 1.0 / static_cast<double>(voxel_size);
    const CellRange rx = query_cell_range(qx, radius, inv);
    const CellRange ry = query_cell_range(qy, radius, inv);
    const CellRange rz = query_cell_range(qz, radius, inv);
    // A bound beyond the 64-bit range converts to -2^63 and can leave lo above hi.
    if (rx.lo > rx.hi || ry.lo > ry.hi || rz.lo > rz.hi) return;

    const std::uint32_t* members = index.members();
    auto scan = [&](const VoxelCell& c) {
        const std::uint32_t* it = members + c.begin;
        const std::uint32_t* end = it + c.count;
        for (; it != end; ++it) {
            const std::uint32_t j = *it;
            const float* p = points + 3 * static_cast<std::size_t>(j);
            const float dx = p[0] - qx;
            const float dy = p[1] - qy;
            const float dz = p[2] - qz;
            if (dx * dx + dy * dy + dz * dz <= r2) visit(j, dx, dy, dz);
        }
    };

    const double box = (static_cast<double>(rx.hi) - static_cast<double>(rx.lo) + 1.0) *
                       (static_cast<double>(ry.hi) - static_cast<double>(ry.lo) + 1.0) *
                       (static_cast<double>(rz.hi) - static_cast<double>(rz.lo) + 1.0);
    if (box > 4.0 * static_cast<double>(index.cell_count()) + 64.0) {
        // A box much larger than the index: take the occupied cells inside it, in the
        // same x, y, z order, instead of looking up every cell of the box.
        scratch.clear();
        index.for_each_cell([&](const VoxelCell& c) {
            if (c.key.x >= rx.lo && c.key.x <= rx.hi && c.key.y >= ry.lo && c.key.y <= ry.hi &&
                c.key.z >= rz.lo && c.key.z <= rz.hi) {
                scratch.push_back(&c);
            }
        });
        std::sort(scratch.begin(), scratch.end(), [](const VoxelCell* a, const VoxelCell* b) {
            if (a->key.x != b->key.x) return a->key.x < b->key.x;
            if (a->key.y != b->key.y) return a->key.y < b->key.y;
            return a->key.z < b->key.z;
        });
        for (const VoxelCell* c : scratch) scan(*c);
        return;
    }

    // The key's hash is built up as the loops go: the x part once per x step, the x and y
    // parts once per y step.
    for (std::int64_t cx = rx.lo;; ++cx) {
        const std::uint64_t hx = cell_coordinate_mix(cx);
        for (std::int64_t cy = ry.lo;; ++cy) {
            const std::uint64_t hxy = hx ^ (cell_coordinate_mix(cy) << 1);
            for (std::int64_t cz = rz.lo;; ++cz) {
                const auto h = static_cast<std::uint32_t>(hxy ^ (cell_coordinate_mix(cz) << 2));
                if (const VoxelCell* c = index.find(CellKey{cx, cy, cz}, h)) scan(*c);
                if (cz == rz.hi) break;
            }
            if (cy == ry.hi) break;
        }
        if (cx == rx.hi) break;
    }
}

// The indices found around q, in visiting order (see voxel_radius_visit).
std::vector<std::uint32_t> voxel_radius_search(float radius, float qx, float qy, float qz,
                                               float voxel_size, const VoxelHashIndex& index,
                                               const float* points);

}  // namespace morva::features
