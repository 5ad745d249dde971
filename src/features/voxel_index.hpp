// Voxel hash index: every occupied cell of a cubic grid with the ascending row numbers of
// the points that fall in it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/grid/cell_key.hpp"

namespace morva::features {

// One occupied cell: its key and its run of point indices in VoxelHashIndex::members().
struct VoxelCell {
    CellKey key;
    std::uint32_t begin = 0;
    std::uint32_t count = 0;  // 0 only in the empty slots of the table
};

// Open-addressing table of cells (load factor at most one half) over one flat array of
// point indices, so nothing is allocated per cell and a cell's indices are one run.
// Never changed once built; any number of threads may read it.
class VoxelHashIndex {
public:
    std::size_t cell_count() const { return cell_count_; }
    // Rows an array needs so that every stored index is one of its rows.
    std::size_t rows_needed() const { return rows_needed_; }

    // Cells per unit length that a search with cell edge `voxel_size` takes: the build's
    // own inv_s when voxel_size is its reciprocal up to float rounding (1/inv_s written in
    // double or in float), else 1/voxel_size in double. Far from the origin the two
    // reciprocals put cell faces apart by more than a cell, and only the build's own
    // multiplier finds the cells its points were filed under.
    double cells_per_unit(float voxel_size) const {
        const double edge = static_cast<double>(voxel_size);
        const double build = static_cast<double>(inv_s_);
        // Each of the two values is within half a float step (2^-24) of the exact
        // reciprocal of the other's exact value; 2^-21 leaves room for a caller's own
        // rounding and is far below any cell size chosen on purpose.
        constexpr double kTolerance = 1.0 / 2097152.0;
        if (std::fabs(edge * build - 1.0) <= kTolerance) return build;
        return 1.0 / edge;
    }
    const std::uint32_t* members() const { return members_.data(); }

    // The cell of `key` (whose CellKeyHash is `hash`), or nullptr.
    const VoxelCell* find(const CellKey& key, std::uint32_t hash) const {
        if (cell_count_ == 0) return nullptr;
        std::size_t slot = hash & mask_;
        for (;;) {
            const VoxelCell& c = slots_[slot];
            if (c.count == 0) return nullptr;
            if (c.key == key) return &c;
            slot = (slot + 1) & mask_;
        }
    }

    // Position of a cell of this index in its table, below slot_count().
    std::size_t slot_of(const VoxelCell* c) const {
        return static_cast<std::size_t>(c - slots_.data());
    }
    std::size_t slot_count() const { return slots_.size(); }

    // Calls fn(cell) for every occupied cell, in table order.
    template <class Fn>
    void for_each_cell(Fn&& fn) const {
        for (const VoxelCell& c : slots_) {
            if (c.count != 0) fn(c);
        }
    }

private:
    friend VoxelHashIndex build_voxel_index(const float* rows, std::size_t n, float inv_s);

    std::vector<VoxelCell> slots_;
    std::size_t mask_ = 0;
    std::vector<std::uint32_t> members_;
    std::size_t cell_count_ = 0;
    std::size_t rows_needed_ = 0;
    float inv_s_ = 0.0f;  // of the build; a search never matches 0
};

// Files rows 0..n-1 (x, y, z each) under their cells for the inverse cell size `inv_s`;
// each cell's indices come out ascending. Throws std::runtime_error when n does not fit
// 32-bit point indices, std::bad_alloc when memory runs out.
VoxelHashIndex build_voxel_index(const float* rows, std::size_t n, float inv_s);

// CellKeyHash of the cell of (x, y, z) under `inv_s`.
inline std::uint32_t voxel_key(float x, float y, float z, float inv_s) {
    return CellKeyHash{}(CellKey{cell_coordinate(x, inv_s), cell_coordinate(y, inv_s),
                                 cell_coordinate(z, inv_s)});
}

}  // namespace morva::features
