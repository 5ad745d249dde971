// Radius-neighbour search over a VoxelHashIndex: every point within the radius of the
// query (inclusive), cells visited x outermost, z innermost, each cell's points ascending.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "features/nothrow_buffer.hpp"
#include "features/voxel_index.hpp"
#include "frame/grid/cell_range.hpp"

namespace morva::features {

// Cells a search visits along one axis: the run `run` and, before it, the cell -2^63
// when `far` is set. The cell rule files a coordinate whose product leaves the 64-bit
// range (as NaN and infinities) under -2^63, the smallest key, so a search whose reach
// passes the top of the range visits that cell first.
struct AxisCells {
    CellRange run;
    bool far = false;

    bool contains(std::int64_t c) const {
        return (c >= run.lo && c <= run.hi) || (far && c == kInvalidCell);
    }
    // As a double: a whole axis holds 2^64 cells.
    double count() const {
        return (run.empty() ? 0.0 : static_cast<double>(run.hi) - static_cast<double>(run.lo) + 1.0) +
               (far ? 1.0 : 0.0);
    }
    friend bool operator==(const AxisCells& a, const AxisCells& b) {
        return a.run == b.run && a.far == b.far;
    }
};

inline constexpr AxisCells kWholeAxis{{kInvalidCell, std::numeric_limits<std::int64_t>::max()}, false};

// Cells an axis must visit for the query coordinate q: floor((q - r) * inv) to
// floor((q + r) * inv), all in double precision. A bound beyond the 64-bit cells is
// clamped to the end of the range it passed, and past the top the cell -2^63 is visited
// too; a reach wholly beyond the range, or a NaN bound, gives that cell alone.
inline AxisCells query_axis_cells(float q, float radius, double inv) {
    const double qd = static_cast<double>(q);
    const double rd = static_cast<double>(radius);
    const double lo = std::floor((qd - rd) * inv);
    const double hi = std::floor((qd + rd) * inv);
    constexpr double kEdge = 9223372036854775808.0;  // 2^63
    if (lo >= -kEdge && hi < kEdge) {
        return {{static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)}, false};
    }
    if (std::isnan(lo) || std::isnan(hi) || lo >= kEdge || hi < -kEdge) {
        return {{kInvalidCell, kInvalidCell}, false};
    }
    const std::int64_t run_lo = lo < -kEdge ? kInvalidCell : static_cast<std::int64_t>(lo);
    if (hi < kEdge) return {{run_lo, static_cast<std::int64_t>(hi)}, false};
    return {{run_lo, std::numeric_limits<std::int64_t>::max()}, run_lo != kInvalidCell};
}

// Squared distance of p from q as every search forms it: float differences d = p - q,
// summed (dx² + dy²) + dz² in float. A search keeps p when d2 <= radius² (rounded to
// float); a NaN d2 never passes.
struct Offset {
    float dx, dy, dz, d2;
};
inline Offset offset_from(const float* p, float qx, float qy, float qz) {
    const float dx = p[0] - qx;
    const float dy = p[1] - qy;
    const float dz = p[2] - qz;
    return {dx, dy, dz, dx * dx + dy * dy + dz * dz};
}

// The occupied cells that a search around q visits, in visiting order: along each axis
// the cells of query_axis_cells, the box x outermost, z innermost, each ascending; every
// cell when radius² (rounded to float) is infinite, as every distance that is not NaN
// passes then. No cell when radius or voxel_size is not positive or the index is empty.
// The box is measured with VoxelHashIndex::cells_per_unit(voxel_size).
// A box with more cells than the index holds is served by walking the occupied cells.
// The list of the last box is kept, so queries that share a box (points of one cell, taken
// one after another) look nothing up again; the list keeps its capacity across queries.
// Nothing here throws or allocates but the list's growth, which is reported: the threads
// of the features loop use it.
class QueryCells {
public:
    using CellList = NothrowBuffer<const VoxelCell*>;

    QueryCells() = default;
    // `sorted`: the index's occupied cells in key order (x, then y, then z), kept by the
    // caller for the searches of this object; walked in place of the index's table.
    explicit QueryCells(const std::vector<const VoxelCell*>* sorted) : sorted_(sorted) {}

    // Room for `cells` cells before the list has to grow; false when it cannot be had.
    bool reserve(std::size_t cells) noexcept { return cells_.reserve(cells); }

    // The cells, valid until the next call; nullptr when the list could not grow (the
    // next call starts afresh).
    const CellList* find(float radius, float qx, float qy, float qz, float voxel_size,
                         const VoxelHashIndex& index) noexcept;

private:
    bool look_up_box(const VoxelHashIndex& index) noexcept;
    bool sweep_index(const VoxelHashIndex& index) noexcept;
    bool in_box(const CellKey& k) const {
        return ax_.contains(k.x) && ay_.contains(k.y) && az_.contains(k.z);
    }

    CellList cells_;
    const std::vector<const VoxelCell*>* sorted_ = nullptr;
    const VoxelHashIndex* index_ = nullptr;  // null: nothing kept
    AxisCells ax_, ay_, az_;
};

// Every point j of `points` (rows of x, y, z) filed in `index` whose squared distance
// from q (offset_from) is at most radius² rounded to float, in visiting order: cells as
// QueryCells gives them, each cell's points ascending. `voxel_size` must be the cell edge
// of the build for every neighbour to be found, and every index stored in `index` must
// be a row of `points`. Throws std::bad_alloc when memory runs out.
std::vector<std::uint32_t> voxel_radius_search(float radius, float qx, float qy, float qz,
                                               float voxel_size, const VoxelHashIndex& index,
                                               const float* points);

}  // namespace morva::features
