// Greedy minimum-distance subsampling over a hash grid of cubic cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morva::subsampling {

// Visits the rows of `coords` (n rows of x, y, z) in index order and keeps a point unless
// an earlier kept point lies within `min_distance` of it (squared distance in double from
// the float32 coordinates, at most min_distance squared in float32). A row with a NaN or
// infinite coordinate is kept and suppresses nothing. keep[i] is set to 1
// for kept points, 0 otherwise. Throws std::runtime_error "min_distance must be > 0"
// unless min_distance > 0 (NaN included), before n is looked at.
void subsample_mask(const float* coords, std::size_t n, float min_distance,
                    std::vector<std::uint8_t>& keep);

}  // namespace morva::subsampling
