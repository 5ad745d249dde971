// Integer cell coordinates of a cubic grid and their 32-bit hash, shared by the voxel
// index of `features` and the grid of `subsampling`, and the cell rule of `features`.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "frame/flat_map.hpp"

namespace morva {

struct CellKey {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;

    friend bool operator==(const CellKey& a, const CellKey& b) {
        return a.x == b.x && a.y == b.y && a.z == b.z;
    }
    friend bool operator!=(const CellKey& a, const CellKey& b) { return !(a == b); }
};

inline constexpr std::int64_t kInvalidCell = std::numeric_limits<std::int64_t>::min();

// The cell rule of `features`: floor(value) as a cell coordinate; NaN, infinities and
// values outside the signed 64-bit range map to -2^63 (a plain cast would be undefined
// there). `features` hands these cells (through their hash) to its callers, so the rule
// is fixed; the subsampler numbers its cells its own way (subsampling/subsample_common.hpp).
inline std::int64_t cell_from_product(double product) {
    const double f = std::floor(product);
    if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return kInvalidCell;
    return static_cast<std::int64_t>(f);
}

// Cell of a float32 coordinate under a float32 inverse cell size; the product of two
// floats is exact in double precision.
inline std::int64_t cell_coordinate(float v, float inv_s) {
    return cell_from_product(static_cast<double>(v) * static_cast<double>(inv_s));
}

inline CellKey cell_key_of(const float* p, float inv_s) {
    return {cell_coordinate(p[0], inv_s), cell_coordinate(p[1], inv_s), cell_coordinate(p[2], inv_s)};
}

// splitmix64 finaliser of one coordinate's two's-complement bits.
inline std::uint64_t cell_coordinate_mix(std::int64_t c) {
    return MixHash64{}(static_cast<std::uint64_t>(c));
}

// Combines the three mixed coordinates; the low 32 bits are the hash.
inline std::uint32_t combine_cell_mix(std::uint64_t hx, std::uint64_t hy, std::uint64_t hz) {
    return static_cast<std::uint32_t>(hx ^ (hy << 1) ^ (hz << 2));
}

struct CellKeyHash {
    std::uint32_t operator()(const CellKey& k) const {
        return combine_cell_mix(cell_coordinate_mix(k.x), cell_coordinate_mix(k.y),
                                cell_coordinate_mix(k.z));
    }
};

}  // namespace morva
