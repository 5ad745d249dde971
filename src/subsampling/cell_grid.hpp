// Open-addressing map from cell key to the points in that cell. The points of all cells
// live in one flat array in cell order, each list ascending by index and carrying the
// point's coordinates, so nothing is allocated per occupied cell and a cell's candidates
// are read from one contiguous run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "features/cell_key.hpp"

namespace morva::subsampling {

struct GridCell {
    CellKey key;
    std::uint32_t begin = 0;  // into CellGrid::members()
    std::uint32_t end = 0;
};

struct GridMember {
    float x, y, z;
    std::uint32_t index;
};

class CellGrid {
public:
    static constexpr std::uint32_t kNoCell = 0xFFFFFFFFu;

    // Room for `max_cells` cells without rehashing (load factor at most one half).
    explicit CellGrid(std::size_t max_cells);

    // Files a point under `key`; points must arrive in ascending index order.
    void add(std::uint32_t index, const float* xyz, const CellKey& key, std::uint32_t hash);
    // Builds the flat member lists; call once after the last add().
    void finish();

    // False when no occupied cell has this hash. The filter is small enough to stay in
    // cache, so the many empty cells around a point cost no trip to the table.
    bool maybe_occupied(std::uint32_t hash) const {
        const std::uint32_t bit = hash & filter_mask_;
        return (filter_[bit >> 6] >> (bit & 63)) & 1u;
    }
    void prefetch_slot(std::uint32_t hash) const {
        __builtin_prefetch(&slots_[hash & mask_]);
    }
    // Cell id of `key`, or kNoCell. Never inserts.
    std::uint32_t find(const CellKey& key, std::uint32_t hash) const {
        std::size_t slot = hash & mask_;
        for (;;) {
            const std::uint64_t entry = slots_[slot];
            if (entry == kEmptySlot) return kNoCell;
            const auto id = static_cast<std::uint32_t>(entry);
            if (static_cast<std::uint32_t>(entry >> 32) == hash && cells_[id].key == key) return id;
            slot = (slot + 1) & mask_;
        }
    }
    // Cell id of the first slot whose tag equals `hash` (a candidate only: the key is not
    // compared), or kNoCell.
    std::uint32_t find_tag(std::uint32_t hash) const {
        std::size_t slot = hash & mask_;
        for (;;) {
            const std::uint64_t entry = slots_[slot];
            if (entry == kEmptySlot) return kNoCell;
            if (static_cast<std::uint32_t>(entry >> 32) == hash) return static_cast<std::uint32_t>(entry);
            slot = (slot + 1) & mask_;
        }
    }
    void prefetch_cell(std::uint32_t id) const { __builtin_prefetch(&cells_[id]); }
    const GridCell& cell(std::uint32_t id) const { return cells_[id]; }
    const GridMember* members() const { return members_.data(); }

private:
    static constexpr std::uint64_t kEmptySlot = ~std::uint64_t{0};

    std::size_t mask_ = 0;
    std::uint32_t filter_mask_ = 0;
    std::vector<std::uint64_t> filter_;  // one bit per hash value modulo its size
    std::vector<std::uint64_t> slots_;  // (hash << 32) | cell id
    std::vector<GridCell> cells_;
    std::vector<GridMember> pending_;   // added points, in add order
    std::vector<std::uint32_t> pending_cell_;
    std::vector<GridMember> members_;
};

}  // namespace morva::subsampling
