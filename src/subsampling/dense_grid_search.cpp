// Suppression over a dense grid, used when the cells of the cloud's bounding box are few
// (a small multiple of the point count). The points are radix-sorted by cell index
// (x-major, z-minor), so the cells of one (x, y) column are adjacent and the search range
// of a point is at most sixteen contiguous runs of points, found by index arithmetic.
//
// The greedy scan visits points in index order, which for an unordered cloud means a
// random place in memory for every kept point. Where cells hold few points, the pairs
// within the distance are therefore found first in grid order (memory read in sequence)
// and stored per point; the scan in index order then reads one short list per kept point.
// Where cells hold many points the pairs would be too many, and each kept point searches
// its runs directly.
#include <algorithm>

#include "frame/spatial_sort.hpp"
#include "subsampling/cell_grid.hpp"
#include "subsampling/subsample_common.hpp"

namespace morva::subsampling {

namespace {

struct Clamped {
    std::int64_t lo, hi;
    bool empty() const { return hi < lo; }
};

Clamped clamp_range(const CellRange& r, std::int64_t extent) {
    return {std::max<std::int64_t>(r.lo, 0), std::min<std::int64_t>(r.hi, extent - 1)};
}

class DenseGrid {
public:
    DenseGrid(const ShiftedCloud& cloud, const std::int64_t extent[3],
              const std::vector<std::uint8_t>& alive)
        : cloud_(cloud), extent_{extent[0], extent[1], extent[2]} {
        const auto cells = static_cast<std::uint64_t>(extent[0] * extent[1] * extent[2]);
        std::vector<KeyedIndex> items;
        items.reserve(cloud.n);
        for (std::size_t i = 0; i < cloud.n; ++i) {
            if (!alive[i]) continue;
            const float s[3] = {cloud.s(i, 0), cloud.s(i, 1), cloud.s(i, 2)};
            const CellKey k = cell_key_of(s, cloud.inv);
            items.push_back({static_cast<std::uint64_t>((k.x * extent[1] + k.y) * extent[2] + k.z),
                             static_cast<std::uint32_t>(i)});
        }
        int bits = 0;
        while (bits < 63 && (cells >> bits) != 0) ++bits;
        radix_sort(items, bits);
        members_.resize(items.size());
        start_.assign(static_cast<std::size_t>(cells) + 1, 0);
        std::size_t c = 0;
        for (std::size_t k = 0; k < items.size(); ++k) {
            const KeyedIndex& p = items[k];
            if (c <= p.key) ++occupied_;  // first point of a cell
            while (c <= p.key) start_[c++] = static_cast<std::uint32_t>(k);
            members_[k] = GridMember{cloud.s(p.index, 0), cloud.s(p.index, 1), cloud.s(p.index, 2),
                                     p.index};
        }
        while (c <= cells) start_[c++] = static_cast<std::uint32_t>(items.size());
    }

    std::size_t points() const { return members_.size(); }
    std::size_t occupied_cells() const { return occupied_; }
    const std::vector<GridMember>& members() const { return members_; }

    // Calls fn(first, last) for the runs of points in the search range of a point with
    // shifted coordinates (sx, sy, sz).
    template <class Fn>
    void for_each_run(float sx, float sy, float sz, Fn&& fn) const {
        const Clamped rx = clamp_range(cell_range(sx, cloud_.d, cloud_.inv), extent_[0]);
        const Clamped ry = clamp_range(cell_range(sy, cloud_.d, cloud_.inv), extent_[1]);
        const Clamped rz = clamp_range(cell_range(sz, cloud_.d, cloud_.inv), extent_[2]);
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
    const ShiftedCloud& cloud_;
    std::int64_t extent_[3];
    std::vector<GridMember> members_;   // points in cell order
    std::vector<std::uint32_t> start_;  // per cell into members_, then the end
    std::size_t occupied_ = 0;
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

void search_directly(const ShiftedCloud& cloud, const DenseGrid& grid,
                     std::vector<std::uint8_t>& alive, std::vector<std::uint8_t>& keep) {
    for (std::size_t i = 0; i < cloud.n; ++i) {
        if (!alive[i]) continue;
        keep[i] = 1;
        const float sx = cloud.s(i, 0), sy = cloud.s(i, 1), sz = cloud.s(i, 2);
        const double xi = sx, yi = sy, zi = sz;
        grid.for_each_run(sx, sy, sz, [&](const GridMember* first, const GridMember* last) {
            scan_run(first, last, i, xi, yi, zi, cloud.d2, alive);
        });
    }
}

void search_by_pairs(const ShiftedCloud& cloud, const DenseGrid& grid,
                     std::vector<std::uint8_t>& alive, std::vector<std::uint8_t>& keep) {
    // Pairs in grid order: for the point at position k of the sorted members, the later
    // points (by index) within the distance. Only later points matter: an earlier point
    // within the distance is either suppressed already or was kept and suppressed this one.
    const std::vector<GridMember>& members = grid.members();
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
            for (const GridMember* it = first; it != last; ++it) {
                if (it->index > p.index &&
                    squared_distance(it->x, it->y, it->z, xi, yi, zi) <= cloud.d2) {
                    later.push_back(it->index);
                }
            }
        });
    }
    offset[members.size()] = static_cast<std::uint32_t>(later.size());

    for (std::size_t i = 0; i < cloud.n; ++i) {
        if (!alive[i]) continue;
        keep[i] = 1;
        const std::uint32_t k = position[i];
        for (std::uint32_t e = offset[k]; e < offset[k + 1]; ++e) alive[later[e]] = 0;
    }
}

}  // namespace

void suppress_with_dense_grid(const ShiftedCloud& cloud, const std::int64_t extent[3],
                              std::vector<std::uint8_t>& alive, std::vector<std::uint8_t>& keep) {
    const DenseGrid grid(cloud, extent, alive);
    // A few points per occupied cell means a few pairs per point (about four per point
    // for each point per cell); beyond that the direct search is cheaper than the pairs.
    if (grid.points() <= 2 * grid.occupied_cells()) {
        search_by_pairs(cloud, grid, alive, keep);
    } else {
        search_directly(cloud, grid, alive, keep);
    }
}

}  // namespace morva::subsampling
