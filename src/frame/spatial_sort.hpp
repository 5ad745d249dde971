// Sorting points by integer keys: a stable radix sort of (key, index) pairs, the bit
// interleaving of Morton (z-order) codes, and the Morton order of a whole cloud. Callers
// sort clouds along space so that points close in space are close in memory, which makes
// every neighbour walk faster (scans often come shuffled).
#pragma once

#include <cstdint>
#include <vector>

#include "frame/point_cloud.hpp"

namespace morva {

struct KeyedIndex {
    std::uint64_t key;
    std::uint32_t index;
};

// Stable LSD radix sort by the low `bits` bits of the keys (the keys must fit them).
// Equal keys keep their order, so items built in index order come out ascending by
// index within a key, as a sort of (key, index) pairs would give.
void radix_sort(std::vector<KeyedIndex>& items, int bits);

// The indices of `items` after radix_sort(items, bits).
std::vector<std::uint32_t> sorted_indices(std::vector<KeyedIndex>& items, int bits);

// Spreads the low 21 bits of v so that two zero bits follow each one.
inline std::uint64_t spread_bits_3d(std::uint64_t v) {
    v &= 0x1FFFFFULL;
    v = (v | (v << 32)) & 0x1F00000000FFFFULL;
    v = (v | (v << 16)) & 0x1F0000FF0000FFULL;
    v = (v | (v << 8)) & 0x100F00F00F00F00FULL;
    v = (v | (v << 4)) & 0x10C30C30C30C30C3ULL;
    v = (v | (v << 2)) & 0x1249249249249249ULL;
    return v;
}

// Morton code of a cell whose coordinates are below 2^21.
inline std::uint64_t morton_code(std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    return spread_bits_3d(x) | spread_bits_3d(y) << 1 | spread_bits_3d(z) << 2;
}

// Permutation `order` with the points sorted by their Morton code (21 bits per axis
// over the bounding box, one scale for all axes): position i of the sorted cloud holds
// point order[i].
std::vector<std::uint32_t> morton_order(const std::vector<Vec3f>& coords);

// rows[i] := rows[order[i]] for all i.
void permute_rows(std::vector<Vec3f>& rows, const std::vector<std::uint32_t>& order);

}  // namespace morva
