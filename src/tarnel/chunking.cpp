/*
 * Splits a point cloud into overlapping grid chunks. The grid counts come from the options and the
 * box extents; then two passes run over the points. The first only counts memberships, so that an
 * oversized grid throws before any are stored; the second files each point under one home cell and
 * under the cells its margin reaches. A chunk is created when a point first needs it, so cells
 * that no point reaches have none, and a final sort by cell fixes the order.
 */
#include "tarnel/chunking.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "frame/flat_map.hpp"
#include "tarnel/padded_bounds.hpp"

namespace morva::tarnel {

namespace {

// Point memberships of all chunks together: 4 GiB of member indices.
constexpr double kMaxMemberships = 1073741824.0;

// Truncated float quotient clamped to [0, n-1] (NaN ends at 0); tested before the cast.
std::uint32_t home_index(float q, std::uint32_t n) {
    // The negated test also catches NaN, which a plain q <= 0 would let through to the cast.
    if (!(q > 0.0f)) return 0;
    const double dq = static_cast<double>(q);
    // Compared in double, where n - 1 is exact; casting a value beyond the uint32 range would be
    // undefined.
    if (dq >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<std::uint32_t>(dq);
}

// floor of a double quotient clamped to [0, n-1].
std::uint32_t member_index(double q, std::uint32_t n) {
    const double f = std::floor(q);
    // The quotient is negative where a margin reaches below the box; that reach ends at the first
    // cell.
    if (!(f > 0.0)) return 0;
    if (f >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<std::uint32_t>(f);
}

struct ChunkCellHash {
    std::uint64_t operator()(const ChunkCell& c) const {
        return mix64((static_cast<std::uint64_t>(c.x) << 32 | c.y) ^ mix64(c.z + 0x9E3779B97F4A7C15ULL));
    }
};

}  // namespace

// Automatic mode divides by the target, so it must not be zero (clamp_chunking_options sees to
// that). It cuts the axis with the longest cells until at least k cells exist. With k = 4 and
// extents 10, 4, 1, x is cut to 5, then to 3.33, then y at 4 is longest and is cut: 3 x 2 x 1 = 6
// cells, more than k.
GridCounts chunk_grid_counts(const ChunkingOptions& options, std::size_t n, float ex, float ey,
                             float ez) {
    GridCounts g;
    if (!options.enabled) return g;
    if (options.explicit_grid) {
        g.nx = options.chunk_x;
        g.ny = options.chunk_y;
        g.nz = options.chunk_z;
        return g;
    }
    const std::uint64_t target = options.target_points_per_chunk;
    // Rounds up: 600000 points at 250000 per chunk give k = 3.
    const std::uint64_t k = (static_cast<std::uint64_t>(n) + target - 1) / target;
    if (k <= 1) return g;
    const float fx = ex > 0.001f ? ex : 0.001f;
    const float fy = ey > 0.001f ? ey : 0.001f;
    const float fz = ez > 0.001f ? ez : 0.001f;
    while (static_cast<std::uint64_t>(g.nx) * g.ny * g.nz < k) {
        const float sx = fx / static_cast<float>(g.nx);
        const float sy = fy / static_cast<float>(g.ny);
        const float sz = fz / static_cast<float>(g.nz);
        const float larger = sy > sx ? sy : sx;
        // Strict comparisons give ties to x, then y, so a cube is cut along x, y and z in that
        // order.
        if (sz > larger) {
            ++g.nz;
        } else if (sy > sx) {
            ++g.ny;
        } else {
            ++g.nx;
        }
    }
    return g;
}

std::vector<SpatialChunk> build_spatial_chunks(const PointCloud& cloud, const ChunkingOptions& options,
                                               float epsilon) {
    std::vector<SpatialChunk> chunks;
    const std::size_t n = cloud.coords.size();
    if (n == 0) return chunks;

    const PaddedBounds box =
        padded_bounds(n, [&cloud](std::size_t i) -> const Vec3f& { return cloud.coords[i]; });
    const float* lo = box.lo;
    float ext[3];
    for (int a = 0; a < 3; ++a) ext[a] = box.hi[a] - box.lo[a];
    const GridCounts g = chunk_grid_counts(options, n, ext[0], ext[1], ext[2]);
    const std::uint32_t counts[3] = {g.nx, g.ny, g.nz};
    float cell[3];
    for (int a = 0; a < 3; ++a) cell[a] = ext[a] / static_cast<float>(counts[a]);
    const float margin = epsilon * options.overlap_factor;

    const double n_cells = static_cast<double>(g.nx) * g.ny * g.nz;
    FlatMap<ChunkCell, std::uint32_t, ChunkCellHash> chunk_of(
        static_cast<std::size_t>(std::min(n_cells, static_cast<double>(n))));
    // Finds or creates the chunk of a cell. The reference holds only until the next call, since
    // emplace_back may move the chunks; the map therefore stores positions, not pointers.
    auto chunk_at = [&](std::uint32_t cx, std::uint32_t cy, std::uint32_t cz) -> SpatialChunk& {
        const ChunkCell key{cx, cy, cz};
        const auto ins = chunk_of.try_emplace(key, static_cast<std::uint32_t>(chunks.size()));
        if (ins.second) {
            chunks.emplace_back();
            chunks.back().cell = key;
        }
        return chunks[*ins.first];
    };

    // Cells reached by p plus or minus the margin on one axis, both ends included. With lo 0, cell
    // size 10, margin 1 and at least two cells, 10.5 spans 9.5 to 11.5 and so cells 0 to 1.
    auto member_range = [&](const Vec3f& p, int a, std::uint32_t& first, std::uint32_t& last) {
        const double x = static_cast<double>(p[a]);
        first = member_index(((x - margin) - lo[a]) / cell[a], counts[a]);
        last = member_index(((x + margin) - lo[a]) / cell[a], counts[a]);
    };

    // An explicit grid much finer than the margin makes every point a member of a huge
    // number of cells; refuse it before allocating rather than exhaust the memory.
    double memberships = 0.0;
    for (const Vec3f& p : cloud.coords) {
        double cells_of_point = 1.0;
        for (int a = 0; a < 3; ++a) {
            std::uint32_t first = 0, last = 0;
            member_range(p, a, first, last);
            cells_of_point *= static_cast<double>(last - first) + 1.0;
        }
        memberships += cells_of_point;
    }
    if (memberships > kMaxMemberships) {
        throw std::runtime_error(
            "chunk grid too fine: the chunks would hold " + std::to_string(memberships) +
            " point memberships in all (at most " + std::to_string(kMaxMemberships) +
            "); use fewer chunks or a smaller overlap_factor");
    }

    for (std::size_t i = 0; i < n; ++i) {
        const Vec3f& p = cloud.coords[i];
        const auto idx = static_cast<std::uint32_t>(i);
        std::uint32_t home[3], first[3], last[3];
        for (int a = 0; a < 3; ++a) {
            home[a] = home_index((p[a] - lo[a]) / cell[a], counts[a]);
            member_range(p, a, first[a], last[a]);
        }
        SpatialChunk& home_chunk = chunk_at(home[0], home[1], home[2]);
        home_chunk.home_points.push_back(idx);
        // The home index is a single-precision quotient and the margin bounds are not;
        // far from the origin they can disagree, and a point must always be a member of
        // the chunk that decides its label.
        bool home_reached = true;
        for (int a = 0; a < 3; ++a) home_reached = home_reached && first[a] <= home[a] && home[a] <= last[a];
        // Pushed before the loop, which skips the home cell in this case, so the point enters once
        // and members stay ascending.
        if (!home_reached) home_chunk.members.push_back(idx);
        for (std::uint32_t cx = first[0]; cx <= last[0]; ++cx) {
            for (std::uint32_t cy = first[1]; cy <= last[1]; ++cy) {
                for (std::uint32_t cz = first[2]; cz <= last[2]; ++cz) {
                    chunk_at(cx, cy, cz).members.push_back(idx);
                }
            }
        }
    }
    // Until here chunks stand in order of first use. Sorting makes the positions held in chunk_of
    // stale, so chunk_at must not be called afterwards.
    std::sort(chunks.begin(), chunks.end(),
              [](const SpatialChunk& a, const SpatialChunk& b) { return a.cell < b.cell; });
    return chunks;
}

}  // namespace morva::tarnel
