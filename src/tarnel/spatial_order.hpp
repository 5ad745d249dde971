// A cache-friendly order of the points. Callers hand clouds in any order (scans are
// often shuffled); the KD-tree and every neighbour walk run far faster when points that
// are close in space are close in memory, so the segmentation works on a copy sorted
// along a Morton curve and maps the labels back.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/point_cloud.hpp"

namespace morva::tarnel {

// Permutation `order` with the points sorted by their Morton code (21 bits per axis
// over the bounding box): position i of the sorted cloud holds point order[i].
std::vector<std::uint32_t> morton_order(const std::vector<Vec3f>& coords);

// rows[i] := rows[order[i]] for all i.
void permute_rows(std::vector<Vec3f>& rows, const std::vector<std::uint32_t>& order);

}  // namespace morva::tarnel
