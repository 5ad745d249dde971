/*
 * Orders points so that those close in space tend to lie close in the list. grid_over lays cubic
 * cells over the subset's bounding box and works out how many bits a cell index needs;
 * morton_order interleaves each point's three cell indices into one code and radix-sorts by it.
 * The grid must cover the same points, since its bit count decides how many digits get sorted.
 */
#include "velmask/spatial_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace morva::velmask {

namespace {

constexpr int kDigitBits = 11;
constexpr std::uint64_t kDigitMask = (std::uint64_t{1} << kDigitBits) - 1;

// Spreads the low 20 bits of v so that two zero bits follow each.
std::uint64_t spread3(std::uint64_t v) {
    v &= 0xfffffull;
    // Each step moves the upper half of every bit group up and masks off the copies left behind; 3
    // (binary 11) ends as 9 (binary 1001).
    v = (v | (v << 32)) & 0x1f00000000ffffull;
    v = (v | (v << 16)) & 0x1f0000ff0000ffull;
    v = (v | (v << 8)) & 0x100f00f00f00f00full;
    v = (v | (v << 4)) & 0x10c30c30c30c30c3ull;
    v = (v | (v << 2)) & 0x1249249249249249ull;
    return v;
}

}  // namespace

CellGrid grid_over(const std::vector<Vec3f>& points, const std::vector<std::uint32_t>& subset,
                   double size) {
    CellGrid grid;
    if (subset.empty()) return grid;
    double hi[3];
    for (int d = 0; d < 3; ++d) grid.lo[d] = hi[d] = points[subset[0]][d];
    for (const std::uint32_t i : subset) {
        for (int d = 0; d < 3; ++d) {
            grid.lo[d] = std::min(grid.lo[d], static_cast<double>(points[i][d]));
            hi[d] = std::max(hi[d], static_cast<double>(points[i][d]));
        }
    }
    const double extent = std::max({hi[0] - grid.lo[0], hi[1] - grid.lo[1], hi[2] - grid.lo[2]});
    if (extent <= 0.0) return grid;  // one cell holds everything

    // Both divisions round, so the fit is tested on the products that cell() forms.
    const double limit = static_cast<double>(CellGrid::kMaxCellsPerAxis);
    double inv = (size > 0.0 && std::isfinite(size)) ? 1.0 / size : 0.0;
    // The product test also catches an inverse that became infinite because the size was tiny. The
    // fallback aims two cells short of the limit, so rounding cannot reach it.
    if (!(inv > 0.0) || !(extent * inv < limit)) {
        inv = (limit - 2.0) / extent;
        grid.requested_size = false;
    }
    grid.inv_size = inv;
    // An extent of 8 with cells of 0.5 gives top = 16, which takes 5 bits, as index 16 itself must
    // fit.
    const auto top = static_cast<std::uint64_t>(extent * inv);
    while (grid.bits < 20 && (std::uint64_t{1} << grid.bits) <= top) ++grid.bits;
    return grid;
}

std::vector<std::uint32_t> morton_order(const std::vector<Vec3f>& points,
                                        const std::vector<std::uint32_t>& subset,
                                        const CellGrid& grid) {
    const std::size_t n = subset.size();
    std::vector<std::uint64_t> code(n), code_tmp(n);
    std::vector<std::uint32_t> order(subset), order_tmp(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3f& p = points[subset[i]];
        // x takes the lowest bit of each triple: cell indices (3, 1, 0) give 9 | 2 = 11.
        code[i] = spread3(grid.cell(p, 0)) | (spread3(grid.cell(p, 1)) << 1) |
                  (spread3(grid.cell(p, 2)) << 2);
    }

    // Stable counting passes over 11-bit digits, least significant first, for as many
    // digits as the codes have.
    const int code_bits = 3 * grid.bits;
    std::vector<std::size_t> start(kDigitMask + 2);
    // Five bits per axis make 15-bit codes and two passes; with 0 bits no pass runs and the
    // subset's order is returned.
    for (int shift = 0; shift < code_bits; shift += kDigitBits) {
        std::fill(start.begin(), start.end(), 0);
        for (const std::uint64_t c : code) ++start[((c >> shift) & kDigitMask) + 1];
        for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
        for (std::size_t i = 0; i < n; ++i) {
            // Going through the points in their current order keeps equal digits in sequence,
            // without which a pass would undo the earlier ones. Points of one cell thus stay in
            // subset order.
            const std::size_t to = start[(code[i] >> shift) & kDigitMask]++;
            code_tmp[to] = code[i];
            order_tmp[to] = order[i];
        }
        code.swap(code_tmp);
        order.swap(order_tmp);
    }
    return order;
}

}  // namespace morva::velmask
