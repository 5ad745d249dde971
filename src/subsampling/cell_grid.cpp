/*
 * add() finds or creates the point's cell by linear probing and queues the point with its cell id.
 * finish() then turns the per-cell counts into offsets and scatters the queue into one array.
 * Until it has run, a cell's end is a count, not a position.
 */
#include "subsampling/cell_grid.hpp"

namespace morva::subsampling {

CellGrid::CellGrid(std::size_t max_cells) {
    std::size_t capacity = 16;
    while (capacity < 2 * max_cells) capacity *= 2;
    // The power-of-two capacity lets a mask wrap slot numbers. With max_cells 100 it is 256, so
    // probes meet an empty slot and stop.
    mask_ = capacity - 1;
    slots_.assign(capacity, kEmptySlot);
    // About two filter words per cell (four bytes per point) keeps block collisions rare.
    int log_words = 6;
    while ((std::size_t{1} << log_words) < max_cells / 2 && log_words < 40) ++log_words;
    // The shift keeps the top log_words bits of a block's hash: 6 gives words 0 to 63.
    filter_shift_ = 64 - log_words;
    filter_.assign(std::size_t{1} << log_words, 0);
    cells_.reserve(max_cells);
    pending_.reserve(max_cells);
    pending_cell_.reserve(max_cells);
}

void CellGrid::add(std::uint32_t index, const float* xyz, const CellKey& key, std::uint32_t hash) {
    std::size_t slot = hash & mask_;
    std::uint32_t id = kNoCell;
    for (;;) {
        const std::uint64_t entry = slots_[slot];
        if (entry == kEmptySlot) {
            id = static_cast<std::uint32_t>(cells_.size());
            cells_.push_back(GridCell{key, 0, 0});
            slots_[slot] = (static_cast<std::uint64_t>(hash) << 32) | id;
            filter_[filter_word(key)] |= std::uint64_t{1} << filter_bit(key);
            break;
        }
        const auto existing = static_cast<std::uint32_t>(entry);
        if (static_cast<std::uint32_t>(entry >> 32) == hash && cells_[existing].key == key) {
            id = existing;
            break;
        }
        slot = (slot + 1) & mask_;
    }
    ++cells_[id].end;  // count for now
    pending_.push_back(GridMember{xyz[0], xyz[1], xyz[2], index});
    pending_cell_.push_back(id);
}

void CellGrid::finish() {
    // Counts to offsets; a stable fill keeps every list in ascending index order.
    std::uint32_t offset = 0;
    for (GridCell& c : cells_) {
        const std::uint32_t count = c.end;
        c.begin = offset;
        // The fill uses end as its write cursor: counts 2 and 3 start at 0 and 2 and finish at 2
        // and 5.
        c.end = offset;
        offset += count;
    }
    members_.resize(offset);
    for (std::size_t k = 0; k < pending_.size(); ++k) {
        members_[cells_[pending_cell_[k]].end++] = pending_[k];
    }
    pending_ = {};
    pending_cell_ = {};
}

}  // namespace morva::subsampling
