// An inclusive run of cell numbers along one axis, and the walk over the box of cells
// that three such runs span, as the grid searches of `features` and `subsampling` visit it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "frame/grid/cell_key.hpp"

namespace morva {

struct CellRange {
    std::int64_t lo;
    std::int64_t hi;

    // Empty when a bound fell outside the cell numbers (the features cell rule maps it
    // to -2^63) and left lo above hi.
    bool empty() const { return hi < lo; }

    friend bool operator==(const CellRange& a, const CellRange& b) {
        return a.lo == b.lo && a.hi == b.hi;
    }
};

// Calls fn(key, hash) for every cell of the box rx x ry x rz (hash = CellKeyHash of key),
// x outermost, z innermost, each ascending; nothing when a range is empty. Each x and y
// coordinate is mixed once per loop step and the first z coordinates once per box, rather
// than every coordinate once per cell. The loops stop at hi instead of passing it, so a
// range that ends at 2^63 - 1 does not overflow.
template <class Fn>
void for_each_cell_in_box(const CellRange& rx, const CellRange& ry, const CellRange& rz, Fn&& fn) {
    if (rx.empty() || ry.empty() || rz.empty()) return;
    std::array<std::uint64_t, 8> mix_z{};
    std::size_t nz = 0;
    for (std::int64_t cz = rz.lo; nz < mix_z.size(); ++cz) {
        mix_z[nz++] = cell_coordinate_mix(cz);
        if (cz == rz.hi) break;
    }
    for (std::int64_t cx = rx.lo;; ++cx) {
        const std::uint64_t hx = cell_coordinate_mix(cx);
        for (std::int64_t cy = ry.lo;; ++cy) {
            const std::uint64_t hy = cell_coordinate_mix(cy);
            std::size_t k = 0;
            for (std::int64_t cz = rz.lo;; ++cz, ++k) {
                const std::uint64_t hz = k < mix_z.size() ? mix_z[k] : cell_coordinate_mix(cz);
                fn(CellKey{cx, cy, cz}, combine_cell_mix(hx, hy, hz));
                if (cz == rz.hi) break;
            }
            if (cy == ry.hi) break;
        }
        if (cx == rx.hi) break;
    }
}

}  // namespace morva
