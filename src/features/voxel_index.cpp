#include "features/voxel_index.hpp"

#include <limits>
#include <stdexcept>

#include "frame/row_limit.hpp"

namespace morva::features {

namespace {

struct PendingCell {
    CellKey key;
    std::uint32_t hash;
    std::uint32_t count;
};

// Table of cell ids (id + 1, 0 = empty) used while the cells are being discovered.
// The keys live in `cells` only, so a slot is 4 bytes instead of the 32 of a FlatMap
// entry: on clouds with about one cell per point that keeps the table in cache and
// builds the index about 1.5 times faster.
class CellIds {
public:
    CellIds() : slots_(64, 0), mask_(63) {}

    // Id of `key`, appending a new cell when it is absent.
    std::uint32_t find_or_add(const CellKey& key, std::uint32_t hash,
                              std::vector<PendingCell>& cells) {
        std::size_t slot = hash & mask_;
        for (;;) {
            const std::uint32_t entry = slots_[slot];
            if (entry == 0) break;
            if (cells[entry - 1].key == key) return entry - 1;
            slot = (slot + 1) & mask_;
        }
        if (2 * (cells.size() + 1) > slots_.size()) {
            grow(cells);
            slot = hash & mask_;
            while (slots_[slot] != 0) slot = (slot + 1) & mask_;
        }
        cells.push_back(PendingCell{key, hash, 0});
        slots_[slot] = static_cast<std::uint32_t>(cells.size());
        return static_cast<std::uint32_t>(cells.size() - 1);
    }

private:
    void grow(const std::vector<PendingCell>& cells) {
        std::vector<std::uint32_t> bigger(2 * slots_.size(), 0);
        const std::size_t mask = bigger.size() - 1;
        for (std::size_t id = 0; id < cells.size(); ++id) {
            std::size_t slot = cells[id].hash & mask;
            while (bigger[slot] != 0) slot = (slot + 1) & mask;
            bigger[slot] = static_cast<std::uint32_t>(id + 1);
        }
        slots_.swap(bigger);
        mask_ = mask;
    }

    std::vector<std::uint32_t> slots_;
    std::size_t mask_;
};

}  // namespace

VoxelHashIndex build_voxel_index(const float* rows, std::size_t n, float inv_s) {
    // Indices are 32-bit; the last cell id + 1 must fit as well.
    require_rows_below(n, kRowsBelowUnsigned32, "positive_coords");
    VoxelHashIndex index;
    if (n == 0) return index;

    // One look-up per point: find its cell and count it.
    std::vector<PendingCell> cells;
    std::vector<std::uint32_t> cell_of(n);
    {
        CellIds ids;
        for (std::size_t i = 0; i < n; ++i) {
            const CellKey key = cell_key_of(rows + 3 * i, inv_s);
            const std::uint32_t id = ids.find_or_add(key, CellKeyHash{}(key), cells);
            ++cells[id].count;
            cell_of[i] = id;
        }
    }

    // Final table: each cell gets its run of the member array, in id order.
    std::size_t capacity = 16;
    while (capacity < 2 * cells.size()) capacity *= 2;
    index.slots_.assign(capacity, VoxelCell{});
    index.mask_ = capacity - 1;
    std::vector<std::uint32_t> cursor(cells.size());
    std::uint32_t offset = 0;
    for (std::size_t id = 0; id < cells.size(); ++id) {
        const PendingCell& c = cells[id];
        std::size_t slot = c.hash & index.mask_;
        while (index.slots_[slot].count != 0) slot = (slot + 1) & index.mask_;
        index.slots_[slot] = VoxelCell{c.key, offset, c.count};
        cursor[id] = offset;
        offset += c.count;
    }
    index.cell_count_ = cells.size();
    cells = {};

    // Rows in ascending order keep every run ascending without sorting.
    index.members_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        index.members_[cursor[cell_of[i]]++] = static_cast<std::uint32_t>(i);
    }
    index.rows_needed_ = n;
    index.inv_s_ = inv_s;
    return index;
}

}  // namespace morva::features
