// Open-addressing map from cell key to the points in that cell. The points of all cells
// live in one flat array in cell order, each list ascending by index and carrying the
// point's coordinates, so nothing is allocated per occupied cell and a cell's candidates
// are read from one contiguous run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/grid/cell_key.hpp"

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

    // False when the cell is certainly empty. The filter is a bitmap of 4 x 4 x 4 blocks
    // of cells, one 64-bit word per block (words shared by hashing), so the cells around
    // a point fall into a handful of words that stay in cache: the many empty cells around
    // a point cost no trip to the table.
    bool maybe_occupied(const CellKey& key) const {
        return (filter_[filter_word(key)] >> filter_bit(key)) & 1u;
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
    static std::uint64_t filter_bit(const CellKey& k) {
        return (static_cast<std::uint64_t>(k.x & 3) << 4) | (static_cast<std::uint64_t>(k.y & 3) << 2) |
               static_cast<std::uint64_t>(k.z & 3);
    }
    std::size_t filter_word(const CellKey& k) const {
        const std::uint64_t h = static_cast<std::uint64_t>(k.x >> 2) * 0x9E3779B97F4A7C15ULL +
                                static_cast<std::uint64_t>(k.y >> 2) * 0xC2B2AE3D27D4EB4FULL +
                                static_cast<std::uint64_t>(k.z >> 2) * 0x165667B19E3779F9ULL;
        return static_cast<std::size_t>(h >> filter_shift_);
    }

    int filter_shift_ = 64;
    std::vector<std::uint64_t> filter_;  // one word per block of cells (shared by hashing)
    std::vector<std::uint64_t> slots_;  // (hash << 32) | cell id
    std::vector<GridCell> cells_;
    std::vector<GridMember> pending_;   // added points, in add order
    std::vector<std::uint32_t> pending_cell_;
    std::vector<GridMember> members_;
};

}  // namespace morva::subsampling
