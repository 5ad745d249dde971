#include "velmask/contact_filter.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace morva::velmask {

namespace {

constexpr std::int32_t kMixed = -2;

// Cell coordinates plus one, so that the neighbours of cell 0 stay non-negative;
// 21 bits per field.
std::uint64_t pack_cell(std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    return (x + 1) | ((y + 1) << 21) | ((z + 1) << 42);
}

// Rows of cells (fixed y, z) that hold the forward neighbours of a cell besides
// (x+1, y, z), as (dy, dz); of each row the cells x-1, x and x+1. With the other half
// seen from the far side, every pair of touching cells is visited once.
constexpr int kForwardRows[4][2] = {{1, 0}, {-1, 1}, {0, 1}, {1, 1}};

}  // namespace

double contact_cell_size(float radius) { return static_cast<double>(radius) * (1.0 + 1e-4); }

std::vector<std::uint8_t> mark_contact_candidates(const std::vector<Vec3f>& coords,
                                                  const std::vector<std::int32_t>& labels,
                                                  const ContactGrid& grid) {
    const std::size_t n = std::min(coords.size(), labels.size());
    if (!grid.requested_size) return std::vector<std::uint8_t>(n, 1);
    std::vector<std::uint8_t> marks(n, 0);

    // Cells are the runs of points with equal cell coordinates; per cell its key, its
    // one label (or kMixed) and its first point.
    std::vector<std::uint64_t> cell_key;
    std::vector<std::int32_t> cell_state;
    std::vector<std::size_t> cell_start;
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3f& p = coords[i];
        const std::uint64_t key = pack_cell(grid.cell(p, 0), grid.cell(p, 1), grid.cell(p, 2));
        if (cell_key.empty() || key != cell_key.back()) {
            cell_key.push_back(key);
            cell_state.push_back(labels[i]);
            cell_start.push_back(i);
        } else if (cell_state.back() != labels[i]) {
            cell_state.back() = kMixed;
        }
    }
    const std::size_t cells = cell_key.size();
    cell_start.push_back(n);

    // Two touching cells are both marked when they differ (or either is mixed). With
    // the cells sorted by key, the cells of a forward row lie at the cell's key plus a
    // fixed offset, so one cursor per row walks forward through the sorted list.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> sorted(cells);
    for (std::size_t a = 0; a < cells; ++a) sorted[a] = {cell_key[a], static_cast<std::uint32_t>(a)};
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint8_t> cell_mark(cells, 0);
    auto touch = [&](std::uint32_t a, std::uint32_t b) {
        if (cell_state[a] != cell_state[b] || cell_state[a] == kMixed) {
            cell_mark[a] = 1;
            cell_mark[b] = 1;
        }
    };
    std::uint64_t row_offset[4];
    for (int r = 0; r < 4; ++r) {
        // Unsigned wrap-around adds -2^21 for dy = -1; fields are at least 1, so no
        // field borrows from the next.
        row_offset[r] = (static_cast<std::uint64_t>(static_cast<std::int64_t>(kForwardRows[r][0])) << 21) +
                        (static_cast<std::uint64_t>(kForwardRows[r][1]) << 42);
    }
    std::size_t cursor[4] = {0, 0, 0, 0};
    for (std::size_t s = 0; s < cells; ++s) {
        const std::uint64_t key = sorted[s].first;
        const std::uint32_t a = sorted[s].second;
        if (cell_state[a] == kMixed) cell_mark[a] = 1;
        if (s + 1 < cells && sorted[s + 1].first == key + 1) touch(a, sorted[s + 1].second);
        for (int r = 0; r < 4; ++r) {
            const std::uint64_t row = key + row_offset[r];
            std::size_t& c = cursor[r];
            while (c < cells && sorted[c].first < row - 1) ++c;
            for (std::size_t q = c; q < cells && sorted[q].first <= row + 1; ++q) {
                touch(a, sorted[q].second);
            }
        }
    }

    for (std::size_t a = 0; a < cells; ++a) {
        if (cell_mark[a] == 0) continue;
        std::fill(marks.begin() + static_cast<std::ptrdiff_t>(cell_start[a]),
                  marks.begin() + static_cast<std::ptrdiff_t>(cell_start[a + 1]), 1);
    }
    return marks;
}

}  // namespace morva::velmask
