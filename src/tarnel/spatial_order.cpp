#include "tarnel/spatial_order.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace morva::tarnel {

namespace {

// Spreads the low 21 bits of v so that two zero bits follow each one.
std::uint64_t spread_bits(std::uint64_t v) {
    v &= 0x1FFFFFULL;
    v = (v | (v << 32)) & 0x1F00000000FFFFULL;
    v = (v | (v << 16)) & 0x1F0000FF0000FFULL;
    v = (v | (v << 8)) & 0x100F00F00F00F00FULL;
    v = (v | (v << 4)) & 0x10C30C30C30C30C3ULL;
    v = (v | (v << 2)) & 0x1249249249249249ULL;
    return v;
}

// Grid coordinate in [0, 2^21 - 1]; tested before the cast (NaN gives 0).
std::uint64_t quantise(float v, double lo, double scale) {
    const double q = (static_cast<double>(v) - lo) * scale;
    if (!(q > 0.0)) return 0;
    if (q >= 2097151.0) return 2097151;
    return static_cast<std::uint64_t>(q);
}

}  // namespace

std::vector<std::uint32_t> morton_order(const std::vector<Vec3f>& coords) {
    const std::size_t n = coords.size();
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    if (n < 2) return order;
    double lo[3] = {coords[0][0], coords[0][1], coords[0][2]};
    double hi[3] = {lo[0], lo[1], lo[2]};
    for (const Vec3f& p : coords) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], static_cast<double>(p[a]));
            hi[a] = std::max(hi[a], static_cast<double>(p[a]));
        }
    }
    // One scale for all axes keeps the cells cubic.
    const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    const double scale = extent > 0.0 ? 2097151.0 / extent : 0.0;
    // (key, index) pairs sort in place, without chasing keys through the indices.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3f& p = coords[i];
        keyed[i].first = spread_bits(quantise(p[0], lo[0], scale)) |
                         spread_bits(quantise(p[1], lo[1], scale)) << 1 |
                         spread_bits(quantise(p[2], lo[2], scale)) << 2;
        keyed[i].second = static_cast<std::uint32_t>(i);
    }
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < n; ++i) order[i] = keyed[i].second;
    return order;
}

void permute_rows(std::vector<Vec3f>& rows, const std::vector<std::uint32_t>& order) {
    std::vector<Vec3f> sorted(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = rows[order[i]];
    rows.swap(sorted);
}

}  // namespace morva::tarnel
