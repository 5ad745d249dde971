// Radius-neighbour search over a VoxelHashIndex: every point within the radius of the
// query (inclusive), cells visited x outermost, z innermost, each cell's points ascending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "features/voxel_index.hpp"
#include "frame/grid/cell_range.hpp"

namespace morva::features {

// Cells an axis must visit for the query coordinate q: floor((q - r) * inv) to
// floor((q + r) * inv), all in double precision, converted by the cell rule.
inline CellRange query_cell_range(float q, float radius, double inv) {
    const double qd = static_cast<double>(q);
    const double rd = static_cast<double>(radius);
    return {cell_from_product((qd - rd) * inv), cell_from_product((qd + rd) * inv)};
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

// The occupied cells that a search around q visits, in visiting order: the box of cells
// given by query_cell_range on each axis, x outermost, z innermost, each ascending. No
// cell when radius or voxel_size is not positive or the index is empty. The list of the
// last box is kept, so queries that share a box (points of one cell, taken one after
// another) look nothing up again; the list keeps its capacity across queries.
class QueryCells {
public:
    // Valid until the next call.
    const std::vector<const VoxelCell*>& find(float radius, float qx, float qy, float qz,
                                              float voxel_size, const VoxelHashIndex& index);

private:
    void look_up_box(const VoxelHashIndex& index);
    void sweep_index(const VoxelHashIndex& index);

    std::vector<const VoxelCell*> cells_;
    const VoxelHashIndex* index_ = nullptr;  // null: nothing kept
    CellRange rx_{0, 0}, ry_{0, 0}, rz_{0, 0};
};

// Every point j of `points` (rows of x, y, z) filed in `index` whose squared distance
// from q (offset_from) is at most radius² rounded to float, in visiting order: cells as
// QueryCells gives them, each cell's points ascending. `voxel_size` must be the cell edge
// of the build for every neighbour to be found, and every index stored in `index` must
// be a row of `points`.
std::vector<std::uint32_t> voxel_radius_search(float radius, float qx, float qy, float qz,
                                               float voxel_size, const VoxelHashIndex& index,
                                               const float* points);

}  // namespace morva::features
