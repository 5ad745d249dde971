/*
 * Orders points along a z-order curve. The bounding box gives one scale, each point is quantised
 * and interleaved into a 63-bit key, and a radix sort of the keys yields a permutation. That
 * permutation can then be applied to each row array that must stay aligned with the points.
 */
#include "frame/spatial_sort.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>

namespace morva {

namespace {

// Grid coordinate in [0, 2^21 - 1]; tested before the cast (NaN gives 0).
std::uint64_t quantise(float v, double lo, double scale) {
    const double q = (static_cast<double>(v) - lo) * scale;
    // Written as a negation so that NaN, which fails every comparison, also returns here.
    if (!(q > 0.0)) return 0;
    if (q >= 2097151.0) return 2097151;
    return static_cast<std::uint64_t>(q);
}

}  // namespace

void radix_sort(std::vector<KeyedIndex>& items, int bits) {
    constexpr int kDigit = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
    if (bits <= 0 || items.size() < 2) return;
    std::vector<KeyedIndex> scratch(items.size());
    std::vector<std::size_t> start(kBuckets);
    // For 63 bits this makes six passes, at shifts 0 to 55. Each pass must be stable to preserve
    // the order set by the lower digits.
    for (int shift = 0; shift < bits; shift += kDigit) {
        std::fill(start.begin(), start.end(), 0);
        for (const KeyedIndex& p : items) ++start[(p.key >> shift) & (kBuckets - 1)];
        // Turns counts into first output slots: counts 2, 0, 3 become 0, 2, 2.
        std::size_t sum = 0;
        for (std::size_t& c : start) {
            const std::size_t k = c;
            c = sum;
            sum += k;
        }
        for (const KeyedIndex& p : items) scratch[start[(p.key >> shift) & (kBuckets - 1)]++] = p;
        items.swap(scratch);
    }
}

std::vector<std::uint32_t> sorted_indices(std::vector<KeyedIndex>& items, int bits) {
    radix_sort(items, bits);
    std::vector<std::uint32_t> order(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) order[i] = items[i].index;
    return order;
}

std::vector<std::uint32_t> morton_order(const std::vector<Vec3f>& coords) {
    const std::size_t n = coords.size();
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    // Also keeps an empty cloud from reaching the read of coords[0].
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
    // The largest extent maps to 2097151: with extent 10, an offset of 5 gives cell 1048575.
    // Coincident points get scale 0, hence equal keys and their original order.
    const double scale = extent > 0.0 ? 2097151.0 / extent : 0.0;
    std::vector<KeyedIndex> keyed(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3f& p = coords[i];
        keyed[i] = {morton_code(quantise(p[0], lo[0], scale), quantise(p[1], lo[1], scale),
                                quantise(p[2], lo[2], scale)),
                    static_cast<std::uint32_t>(i)};
    }
    return sorted_indices(keyed, 63);
}

void permute_rows(std::vector<Vec3f>& rows, const std::vector<std::uint32_t>& order) {
    // A separate buffer is needed because writing in place would overwrite rows still to be read.
    // `order` must not be longer than `rows`.
    std::vector<Vec3f> sorted(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = rows[order[i]];
    rows.swap(sorted);
}

}  // namespace morva
