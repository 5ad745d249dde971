// Suppression over the hash grid keyed by CellKey (any cell numbers, far points included).
//
// The scan is memory-bound: each kept point looks up 27 or more cells scattered over the
// table. To overlap those trips to memory, the lookups of a point start several points
// ahead of its scan, in stages: its candidate cells are hashed and their table slots
// prefetched; a few points later the slots are probed and the cell records prefetched;
// later still the keys are confirmed and the member runs prefetched; then the point is
// scanned. A point killed after its lookups started is simply skipped when its turn
// comes; a lookup never changes the result.
#include <algorithm>
#include <array>

#include "subsampling/cell_grid.hpp"
#include "subsampling/subsample_common.hpp"

namespace morva::subsampling {

namespace {

// Up to 4 cells per axis: 2 * reach * inv is 2 up to a tiny margin, so a range spans at
// most 4 (fewer beyond 2^61 cells, where cells grow with the coordinate).
constexpr std::size_t kMaxCandidates = 64;
constexpr std::size_t kRing = 16;              // points in flight, a power of two
constexpr std::size_t kHashAhead = 12;          // stage 1: hash and prefetch slots
constexpr std::size_t kProbeAhead = 8;          // stage 2: probe tags, prefetch cells
constexpr std::size_t kConfirmAhead = 4;        // stage 3: confirm keys, prefetch members

struct Lookup {
    bool overflow = false;  // range too wide for the pipeline: looked up at scan time
    std::uint32_t count = 0;
    std::array<CellKey, kMaxCandidates> key;
    std::array<std::uint32_t, kMaxCandidates> hash;
    std::array<std::uint32_t, kMaxCandidates> cell;
};

struct Ranges {
    CellRange r[3];
    bool empty() const { return r[0].empty() || r[1].empty() || r[2].empty(); }
    // Cells visited, saturating well above kMaxCandidates.
    std::uint64_t cells() const {
        std::uint64_t total = 1;
        for (const CellRange& a : r) {
            const auto w = static_cast<std::uint64_t>(a.hi) - static_cast<std::uint64_t>(a.lo) + 1;
            total *= std::min<std::uint64_t>(w, 1024);
        }
        return total;
    }
};

Ranges ranges_of(const GridCloud& cloud, std::size_t i) {
    return {{cell_range(cloud, cloud.x(i, 0), 0), cell_range(cloud, cloud.x(i, 1), 1),
             cell_range(cloud, cloud.x(i, 2), 2)}};
}

// Calls fn(key, hash) for every cell of the ranges, x outermost, z innermost.
template <class Fn>
void for_each_cell(const Ranges& rg, Fn&& fn) {
    for_each_cell_in_box(rg.r[0], rg.r[1], rg.r[2], fn);
}

void scan_cell(const CellGrid& grid, std::uint32_t cell, std::size_t i, double xi, double yi,
               double zi, double d2, std::vector<std::uint8_t>& alive) {
    const GridCell& c = grid.cell(cell);
    const GridMember* members = grid.members();
    for (const GridMember* it = members + c.begin; it != members + c.end; ++it) {
        const std::uint32_t j = it->index;
        // Test the distance first: the flag of a far point is never read, and clearing the
        // flag of a point that is already suppressed changes nothing.
        if (squared_distance(it->x, it->y, it->z, xi, yi, zi) <= d2 && j != i) alive[j] = 0;
    }
}

}  // namespace

void suppress_with_hash_grid(const GridCloud& cloud, std::vector<std::uint8_t>& alive,
                             std::vector<std::uint8_t>& keep) {
    const std::size_t n = cloud.n;
    CellGrid grid(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!alive[i]) continue;
        const CellKey key = cloud.key(i);
        grid.add(static_cast<std::uint32_t>(i), cloud.coords + 3 * i, key, CellKeyHash{}(key));
    }
    grid.finish();
    const GridMember* members = grid.members();

    std::vector<Lookup> ring(kRing);
    auto stage_hash = [&](std::size_t p) {
        Lookup& lk = ring[p % kRing];
        lk.count = 0;
        lk.overflow = false;
        if (!alive[p]) return;
        const Ranges rg = ranges_of(cloud, p);
        if (rg.empty()) return;
        if (rg.cells() > kMaxCandidates) {
            lk.overflow = true;
            return;
        }
        // Branch-free filtering: every cell is written, only possible ones are counted.
        std::uint32_t count = 0;
        for_each_cell(rg, [&](const CellKey& key, std::uint32_t h) {
            lk.key[count] = key;
            lk.hash[count] = h;
            count += static_cast<std::uint32_t>(grid.maybe_occupied(key));
        });
        lk.count = count;
        for (std::uint32_t k = 0; k < count; ++k) grid.prefetch_slot(lk.hash[k]);
    };
    // Keeps the candidates of point p's lookup for which step(lk, k, kept) returns true
    // (having written slot `kept`); a point killed meanwhile drops them all.
    auto narrow = [&](std::size_t p, auto&& step) {
        Lookup& lk = ring[p % kRing];
        std::uint32_t kept = 0;
        if (alive[p]) {
            for (std::uint32_t k = 0; k < lk.count; ++k) kept += step(lk, k, kept) ? 1u : 0u;
        }
        lk.count = kept;
    };
    auto stage_probe = [&](std::size_t p) {
        narrow(p, [&](Lookup& lk, std::uint32_t k, std::uint32_t kept) {
            const std::uint32_t cell = grid.find_tag(lk.hash[k]);
            if (cell == CellGrid::kNoCell) return false;
            grid.prefetch_cell(cell);
            lk.key[kept] = lk.key[k];
            lk.hash[kept] = lk.hash[k];
            return true;
        });
    };
    auto stage_confirm = [&](std::size_t p) {
        narrow(p, [&](Lookup& lk, std::uint32_t k, std::uint32_t kept) {
            const std::uint32_t cell = grid.find(lk.key[k], lk.hash[k]);
            if (cell == CellGrid::kNoCell) return false;
            __builtin_prefetch(members + grid.cell(cell).begin);
            lk.cell[kept] = cell;
            return true;
        });
    };
    // Prime the pipeline, then advance every stage by one point per step.
    for (std::size_t p = 0; p < std::min(n, kHashAhead); ++p) stage_hash(p);
    for (std::size_t p = 0; p < std::min(n, kProbeAhead); ++p) stage_probe(p);
    for (std::size_t p = 0; p < std::min(n, kConfirmAhead); ++p) stage_confirm(p);
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kHashAhead < n) stage_hash(i + kHashAhead);
        if (i + kProbeAhead < n) stage_probe(i + kProbeAhead);
        if (i + kConfirmAhead < n) stage_confirm(i + kConfirmAhead);
        if (!alive[i]) continue;
        keep[i] = 1;
        const double xi = cloud.x(i, 0), yi = cloud.x(i, 1), zi = cloud.x(i, 2);
        const Lookup& lk = ring[i % kRing];
        if (!lk.overflow) {
            for (std::uint32_t k = 0; k < lk.count; ++k) {
                scan_cell(grid, lk.cell[k], i, xi, yi, zi, cloud.d2, alive);
            }
            continue;
        }
        for_each_cell(ranges_of(cloud, i), [&](const CellKey& key, std::uint32_t h) {
            const std::uint32_t cell = grid.find(key, h);
            if (cell != CellGrid::kNoCell) scan_cell(grid, cell, i, xi, yi, zi, cloud.d2, alive);
        });
    }
}

}  // namespace morva::subsampling
