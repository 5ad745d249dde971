#include "features/radius_search.hpp"

#include <algorithm>

namespace morva::features {

const std::vector<const VoxelCell*>& QueryCells::find(float radius, float qx, float qy, float qz,
                                                      float voxel_size,
                                                      const VoxelHashIndex& index) {
    if (0.0f >= radius || 0.0f >= voxel_size || index.cell_count() == 0) {
        cells_.clear();
        index_ = nullptr;
        return cells_;
    }
    const double inv = 1.0 / static_cast<double>(voxel_size);
    const CellRange rx = query_cell_range(qx, radius, inv);
    const CellRange ry = query_cell_range(qy, radius, inv);
    const CellRange rz = query_cell_range(qz, radius, inv);
    if (index_ == &index && rx == rx_ && ry == ry_ && rz == rz_) return cells_;
    index_ = nullptr;  // stays unset if a look-up below throws
    cells_.clear();
    rx_ = rx;
    ry_ = ry;
    rz_ = rz;
    if (!rx.empty() && !ry.empty() && !rz.empty()) {
        const double box = (static_cast<double>(rx.hi) - static_cast<double>(rx.lo) + 1.0) *
                           (static_cast<double>(ry.hi) - static_cast<double>(ry.lo) + 1.0) *
                           (static_cast<double>(rz.hi) - static_cast<double>(rz.lo) + 1.0);
        if (box > 4.0 * static_cast<double>(index.cell_count()) + 64.0) {
            sweep_index(index);
        } else {
            look_up_box(index);
        }
    }
    index_ = &index;
    return cells_;
}

void QueryCells::look_up_box(const VoxelHashIndex& index) {
    for_each_cell_in_box(rx_, ry_, rz_, [&](const CellKey& key, std::uint32_t hash) {
        if (const VoxelCell* c = index.find(key, hash)) cells_.push_back(c);
    });
}

void QueryCells::sweep_index(const VoxelHashIndex& index) {
    // A box much larger than the index: take the occupied cells inside it and put them in
    // visiting order, instead of looking up every cell of the box.
    index.for_each_cell([&](const VoxelCell& c) {
        if (c.key.x >= rx_.lo && c.key.x <= rx_.hi && c.key.y >= ry_.lo && c.key.y <= ry_.hi &&
            c.key.z >= rz_.lo && c.key.z <= rz_.hi) {
            cells_.push_back(&c);
        }
    });
    std::sort(cells_.begin(), cells_.end(), [](const VoxelCell* a, const VoxelCell* b) {
        if (a->key.x != b->key.x) return a->key.x < b->key.x;
        if (a->key.y != b->key.y) return a->key.y < b->key.y;
        return a->key.z < b->key.z;
    });
}

std::vector<std::uint32_t> voxel_radius_search(float radius, float qx, float qy, float qz,
                                               float voxel_size, const VoxelHashIndex& index,
                                               const float* points) {
    std::vector<std::uint32_t> found;
    QueryCells query_cells;
    const float r2 = radius * radius;
    const std::uint32_t* members = index.members();
    for (const VoxelCell* c : query_cells.find(radius, qx, qy, qz, voxel_size, index)) {
        for (std::uint32_t k = c->begin; k != c->begin + c->count; ++k) {
            const std::uint32_t j = members[k];
            if (offset_from(points + 3 * static_cast<std::size_t>(j), qx, qy, qz).d2 <= r2) {
                found.push_back(j);
            }
        }
    }
    return found;
}

}  // namespace morva::features
