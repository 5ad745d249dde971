#include "features/radius_search.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace morva::features {

const QueryCells::CellList* QueryCells::find(float radius, float qx, float qy, float qz,
                                             float voxel_size,
                                             const VoxelHashIndex& index) noexcept {
    if (0.0f >= radius || 0.0f >= voxel_size || index.cell_count() == 0) {
        cells_.clear();
        index_ = nullptr;
        return &cells_;
    }
    AxisCells ax = kWholeAxis, ay = kWholeAxis, az = kWholeAxis;
    if (std::isinf(radius * radius)) {
        // Every distance passes but a NaN one, and a NaN query coordinate makes them all NaN.
        if (std::isnan(qx) || std::isnan(qy) || std::isnan(qz)) {
            cells_.clear();
            index_ = nullptr;
            return &cells_;
        }
    } else {
        const double inv = index.cells_per_unit(voxel_size);
        ax = query_axis_cells(qx, radius, inv);
        ay = query_axis_cells(qy, radius, inv);
        az = query_axis_cells(qz, radius, inv);
    }
    if (index_ == &index && ax == ax_ && ay == ay_ && az == az_) return &cells_;
    index_ = nullptr;  // stays unset if the list cannot grow below
    cells_.clear();
    ax_ = ax;
    ay_ = ay;
    az_ = az;
    const double box = ax.count() * ay.count() * az.count();
    // A box that passes the top of the cell range is 1024 cells long or more on that axis
    // (doubles are 1024 apart there): it is swept too, so the walk of a box never has to
    // put the cell -2^63 before its run.
    const bool complete =
        box > 4.0 * static_cast<double>(index.cell_count()) + 64.0 || ax.far || ay.far || az.far
            ? sweep_index(index)
            : look_up_box(index);
    if (!complete) {
        cells_.clear();
        return nullptr;
    }
    index_ = &index;
    return &cells_;
}

bool QueryCells::look_up_box(const VoxelHashIndex& index) noexcept {
    bool ok = true;
    for_each_cell_in_box(ax_.run, ay_.run, az_.run, [&](const CellKey& key, std::uint32_t hash) {
        if (!ok) return;
        if (const VoxelCell* c = index.find(key, hash)) ok = cells_.push_back(c);
    });
    return ok;
}

bool QueryCells::sweep_index(const VoxelHashIndex& index) noexcept {
    // A box much larger than the index: take the occupied cells inside it, in visiting
    // order, instead of looking up every cell of the box.
    if (sorted_ != nullptr) {
        for (const VoxelCell* c : *sorted_) {
            if (in_box(c->key) && !cells_.push_back(c)) return false;
        }
        return true;
    }
    bool ok = true;
    index.for_each_cell([&](const VoxelCell& c) {
        if (ok && in_box(c.key)) ok = cells_.push_back(&c);
    });
    if (!ok) return false;
    // std::sort allocates nothing.
    std::sort(cells_.begin(), cells_.end(), [](const VoxelCell* a, const VoxelCell* b) {
        if (a->key.x != b->key.x) return a->key.x < b->key.x;
        if (a->key.y != b->key.y) return a->key.y < b->key.y;
        return a->key.z < b->key.z;
    });
    return true;
}

std::vector<std::uint32_t> voxel_radius_search(float radius, float qx, float qy, float qz,
                                               float voxel_size, const VoxelHashIndex& index,
                                               const float* points) {
    std::vector<std::uint32_t> found;
    QueryCells query_cells;
    const QueryCells::CellList* cells = query_cells.find(radius, qx, qy, qz, voxel_size, index);
    if (cells == nullptr) throw std::bad_alloc();
    const float r2 = radius * radius;
    const std::uint32_t* members = index.members();
    for (const VoxelCell* c : *cells) {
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
