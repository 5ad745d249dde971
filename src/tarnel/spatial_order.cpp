/*
 * Sorts points along a Morton curve through their bounding box and rearranges rows of vectors to
 * match. Coordinates are quantised to 21 bits per axis and interleaved into one key, and a radix
 * sort of the keys yields a permutation. Applying it is a separate step, so arrays that run
 * parallel must all be given the same order.
 */
#include "tarnel/spatial_order.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "frame/spatial_sort.hpp"

namespace morva::tarnel {

namespace {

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
    // With extent 10 the scale is 209715.1, so a coordinate 5 above lo falls in cell 1048575.
    // Coinciding points get scale 0 and thus equal keys.
    const double scale = extent > 0.0 ? 2097151.0 / extent : 0.0;
    std::vector<KeyedIndex> keyed(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3f& p = coords[i];
        keyed[i] = {morton_code(quantise(p[0], lo[0], scale), quantise(p[1], lo[1], scale),
                                quantise(p[2], lo[2], scale)),
                    static_cast<std::uint32_t>(i)};
    }
    // Three axes of 21 bits fill the low 63 bits of the key.
    radix_sort(keyed, 63);
    for (std::size_t i = 0; i < n; ++i) order[i] = keyed[i].index;
    return order;
}

// Needs one entry in order per row. With order {2, 0, 1}, rows {a, b, c} become {c, a, b}.
void permute_rows(std::vector<Vec3f>& rows, const std::vector<std::uint32_t>& order) {
    std::vector<Vec3f> sorted(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = rows[order[i]];
    rows.swap(sorted);
}

}  // namespace morva::tarnel
