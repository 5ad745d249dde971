// Contact counting of the merge: how many point pairs closer than the search radius
// join each pair of labels.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/point_cloud.hpp"
#include "velmask/label_map.hpp"
#include "velmask/progress_state.hpp"

namespace morva::velmask {

// Packed key of a label pair (both non-negative): the lower label in the high half.
std::uint64_t pack_label_pair(std::int32_t a, std::int32_t b);

// For every ordered pair of distinct points i, j with labels La != Lb (both
// non-negative) and a float squared distance below radius * radius, adds 1 to the
// count of the pair (min, max) in `counts` (saturating at the int32 maximum); each
// touching point pair thus adds 2. Labelled points must have finite coordinates.
//
// Polls the cancel flag of `progress` (when given) once per 10000 input points, at the
// pace of a walk over all points in point order; returns false as soon as it sees it set.
bool count_contacts(const std::vector<Vec3f>& points, const std::vector<std::int32_t>& labels,
                    float radius, const VelmaskProgressState* progress, LabelMap& counts);

}  // namespace morva::velmask
