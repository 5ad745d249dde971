// Suppression over a dense grid, used when the cells of the cloud's bounding box are few
// (a small multiple of the point count). The points are radix-sorted by cell index
// (x-major, z-minor), so the cells of one (x, y) column are adjacent and the search range
// of a point is at most sixteen contiguous runs of points, found by index arithmetic.
//
// The greedy scan visits points in index order, which for an unordered cloud means a
// random place in memory for every kept point. Where cells hold few points, the pairs
// within the distance are therefore found first in grid order (memory read in sequence)
// and stored per point; the scan in index order then reads one short list per kept point.
// Where cells hold many points, on average or in one dense cluster, the pairs would be
// too many, and each kept point searches its runs directly; suppressed points are never
// searched from, so a cluster costs one scan of its cell per nearby kept point.
#include <algorithm>
#include <limits>

#include "frame/spatial_sort.hpp"
#include "subsampling/cell_grid.hpp"
#include "subsampling/subsample_common.hpp"

namespace morva::subsampling {

namespace {

// The range relative to the grid's first cell, clipped to the grid.
CellRange clamp_range(const CellRange& r, std::int64_t lo, std::int64_t extent) {
    return {std::max<std::int64_t>(r.lo, lo) - lo, std::min<std::int64_t>(r.hi, lo + extent - 1) - lo};
}

class DenseGrid {
public:
    DenseGrid(const GridCloud& cloud, const std::int64_t lo[3], const std::int64_t extent[3],
              const std::vector<std::uint8_t>& alive)
        : cloud_(cloud), lo_{lo[0], lo[1], lo[2]}, extent_{extent[0], extent[1], extent[2]} {
        const auto cells = static_cast<std::uint64_t>(extent[0] * extent[1] * extent[2]);
        std::vector<KeyedIndex> items;
        items.reserve(cloud.n);
        for (std::size_t i = 0; i < cloud.n; ++i) {
            if (!alive[i]) continue;
            const CellKey k = cloud.key(i);
            const std::int64_t cx = k.x - lo[0], cy = k.y - lo[1], cz = k.z - lo[2];
            items.push_back({static_cast<std::uint64_t>((cx * extent[1] + cy) * extent[2] + cz),
                             static_cast<std::uint32_t>(i)});
        }
        int bits = 0;
        while (bits < 63 && (cells >> bits) != 0) ++bits;
        radix_sort(items, bits);
        members_.resize(items.size());
        start_.assign(static_cast<std::size_t>(cells) + 1, 0);
        std::size_t c = 0;
        std::uint64_t run = 0;  // first point of the current cell
        for (std::size_t k = 0; k < items.size(); ++k) {
            const KeyedIndex& p = items[k];
            if (c <= p.key) {  // first point of a cell
                ++occupied_;
                self_pairs_ += (k - run) * (k - run);
                run = k;
            }
            while (c <= p.key) start_[c++] = static_cast<std::uint32_t>(k);
            members_[k] = GridMember{cloud.x(p.index, 0), cloud.x(p.index, 1), cloud.x(p.index, 2),
                                     p.index};
        }
        while (c <= cells) start_[c++] = static_cast<std::uint32_t>(items.size());
        self_pairs_ += (items.size() - run) * (items.size() - run);
    }

    std::size_t points() const { return members_.size(); }
    std::size_t occupied_cells() const { return occupied_; }
    // Sum over the cells of the square of their point counts: a lower bound of the pairs
    // that a search from every point tests, since each point's range holds its own cell.
    std::uint64_t self_pairs() const { return self_pairs_; }
    const std::vector<GridMember>& members() const { return members_; }

    // Calls fn(first, last) for the runs of points in the search range of a point with
    // coordinates (px, py, pz).
    template <class Fn>
    void for_each_run(float px, float py, float pz, Fn&& fn) const {
        const CellRange rx = clamp_range(cell_range(cloud_, px, 0), lo_[0], extent_[0]);
        const CellRange ry = clamp_range(cell_range(cloud_, py, 1), lo_[1], extent_[1]);
        const CellRange rz = clamp_range(cell_range(cloud_, pz, 2), lo_[2], extent_[2]);
        if (rx.empty() || ry.empty() || rz.empty()) return;
        for (std::int64_t cx = rx.lo; cx <= rx.hi; ++cx) {
            for (std::int64_t cy = ry.lo; cy <= ry.hi; ++cy) {
                const auto column = static_cast<std::size_t>((cx * extent_[1] + cy) * extent_[2]);
                const std::uint32_t first = start_[column + static_cast<std::size_t>(rz.lo)];
                const std::uint32_t last = start_[column + static_cast<std::size_t>(rz.hi) + 1];
                if (first != last) fn(members_.data() + first, members_.data() + last);
            }
        }
    }

private:
    const GridCloud& cloud_;
    std::int64_t lo_[3];      // first cell per axis
    std::int64_t extent_[3];  // cells per axis
    std::vector<GridMember> members_;   // points in cell order
    std::vector<std::uint32_t> start_;  // per cell into members_, then the end
    std::size_t occupied_ = 0;
    std::uint64_t self_pairs_ = 0;
};

void scan_run(const GridMember* first, const GridMember* last, std::size_t i, double xi,
              double yi, double zi, double d2, std::vector<std::uint8_t>& alive) {
    for (const GridMember* it = first; it != last; ++it) {
        const std::uint32_t j = it->index;
        // Test the distance first: the flag of a far point is never read, and clearing the
        // flag of a point that is already suppressed changes nothing.
        if (squared_distance(it->x, it->y, it->z, xi, yi, zi) <= d2 && j != i) alive[j] = 0;
    }
}

void search_directly(const GridCloud& cloud, const DenseGrid& grid,
                     std::vector<std::uint8_t>& alive, std::vector<std::uint8_t>& keep) {
    for (std::size_t i = 0; i < cloud.n; ++i) {
        if (!alive[i]) continue;
        keep[i] = 1;
        const float px = cloud.x(i, 0), py = cloud.x(i, 1), pz = cloud.x(i, 2);
        const double xi = px, yi = py, zi = pz;
        grid.for_each_run(px, py, pz, [&](const GridMember* first, const GridMember* last) {
            scan_run(first, last, i, xi, yi, zi, cloud.d2, alive);
        });
    }
}

// Collects the pairs first and then scans in index order, unless the work or the pairs
// outgrow their budgets (a dense cluster of k points in one cell makes k * k / 2 pairs):
// then returns false having changed nothing, and the direct search takes over. The
// budgets keep the memory linear in the point count and the wasted work bounded.
bool search_by_pairs(const GridCloud& cloud, const DenseGrid& grid,
                     std::vector<std::uint8_t>& alive, std::vector<std::uint8_t>& keep) {
    // Pairs in grid order: for the point at position k of the sorted members, the later
    // points (by index) within the distance. Only later points matter: an earlier point
    // within the distance is either suppressed already or was kept and suppressed this one.
    const std::vector<GridMember>& members = grid.members();
    const std::uint64_t test_budget = 96 * static_cast<std::uint64_t>(members.size()) + 65536;
    const std::size_t pair_budget = static_cast<std::size_t>(
        std::min<std::uint64_t>(8 * static_cast<std::uint64_t>(members.size()) + 65536,
                                std::numeric_limits<std::uint32_t>::max()));
    if (grid.self_pairs() > test_budget) return false;
    std::uint64_t tests = 0;
    bool over = false;
    std::vector<std::uint32_t> offset(members.size() + 1);
    std::vector<std::uint32_t> later;
    later.reserve(members.size());
    std::vector<std::uint32_t> position(cloud.n);
    for (std::size_t k = 0; k < members.size(); ++k) {
        const GridMember& p = members[k];
        position[p.index] = static_cast<std::uint32_t>(k);
        offset[k] = static_cast<std::uint32_t>(later.size());
        const double xi = p.x, yi = p.y, zi = p.z;
        grid.for_each_run(p.x, p.y, p.z, [&](const GridMember* first, const GridMember* last) {
            tests += static_cast<std::uint64_t>(last - first);
            if (tests > test_budget) over = true;
            if (over) return;
            for (const GridMember* it = first; it != last; ++it) {
                if (it->index > p.index &&
                    squared_distance(it->x, it->y, it->z, xi, yi, zi) <= cloud.d2) {
                    if (later.size() == pair_budget) {
                        over = true;
                        return;
                    }
                    later.push_back(it->index);
                }
            }
        });
        if (over) return false;
    }
    offset[members.size()] = static_cast<std::uint32_t>(later.size());

    for (std::size_t i = 0; i < cloud.n; ++i) {
        if (!alive[i]) continue;
        keep[i] = 1;
        const std::uint32_t k = position[i];
        for (std::uint32_t e = offset[k]; e < offset[k + 1]; ++e) alive[later[e]] = 0;
    }
    return true;
}

}  // namespace

void suppress_with_dense_grid(const GridCloud& cloud, const std::int64_t lo[3],
                              const std::int64_t extent[3], std::vector<std::uint8_t>& alive,
                              std::vector<std::uint8_t>& keep) {
    const DenseGrid grid(cloud, lo, extent, alive);
    // A few points per occupied cell means a few pairs per point (about four per point
    // for each point per cell); beyond that the direct search is cheaper than the pairs.
    if (grid.points() <= 2 * grid.occupied_cells() && search_by_pairs(cloud, grid, alive, keep)) {
        return;
    }
    search_directly(cloud, grid, alive, keep);
}

}  // namespace morva::subsampling
