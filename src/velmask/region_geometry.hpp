// Per-region plane geometry of a labelling: centroid, unit normal, covariance
// eigenvalues, planarity and a validity flag, all in single precision.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/point_cloud.hpp"
#include "velmask/label_map.hpp"

namespace morva::velmask {

struct RegionGeometry {
    std::int32_t label = -1;
    std::int32_t point_count = 0;
    Vec3f centroid{0.0f, 0.0f, 0.0f};
    Vec3f normal{0.0f, 0.0f, 1.0f};
    Vec3f eigenvalues{0.0f, 0.0f, 0.0f};  // ascending
    float planarity = 0.0f;
    bool valid = false;
};

// One record per entry of `region_labels` (the distinct non-negative labels, ascending),
// in that order. `label_to_index` maps each of those labels to its position. Points
// whose label is negative or not in the map are skipped.
std::vector<RegionGeometry> compute_region_geometry(const std::vector<Vec3f>& coords,
                                                    const std::vector<std::int32_t>& labels,
                                                    const std::vector<std::int32_t>& region_labels,
                                                    const LabelMap& label_to_index);

}  // namespace morva::velmask
