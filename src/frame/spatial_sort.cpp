#include "frame/spatial_sort.hpp"

#include <algorithm>
#include <cstddef>

namespace morva {

void radix_sort(std::vector<KeyedIndex>& items, int bits) {
    constexpr int kDigit = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
    if (bits <= 0 || items.size() < 2) return;
    std::vector<KeyedIndex> scratch(items.size());
    std::vector<std::size_t> start(kBuckets);
    for (int shift = 0; shift < bits; shift += kDigit) {
        std::fill(start.begin(), start.end(), 0);
        for (const KeyedIndex& p : items) ++start[(p.key >> shift) & (kBuckets - 1)];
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

}  // namespace morva
