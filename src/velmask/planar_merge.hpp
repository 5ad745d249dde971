// Merging of adjacent coplanar regions of a labelling: region geometry, contact counts
// from radius searches, the coplanarity tests, union-find and relabelling.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/point_cloud.hpp"
#include "velmask/progress_state.hpp"

namespace morva::velmask {

struct MergeParams {
    float neighbor_radius = 0.05f;
    std::int32_t min_contact_points = 5;
    float planarity_threshold = 0.6f;
    float normal_angle_deg = 10.0f;
    float plane_distance_threshold = 0.03f;
    std::int32_t min_region_size = 20;
};

struct MergeResult {
    std::vector<std::int32_t> labels;
    std::uint32_t num_points = 0;
    std::uint32_t num_input_regions = 0;
    std::uint32_t num_planar_regions = 0;
    std::uint32_t num_adjacency_pairs = 0;
    std::uint32_t num_merge_candidates = 0;
    std::uint32_t num_output_regions = 0;
    double elapsed_seconds = 0.0;
    bool cancelled = false;
};

// Merges touching coplanar regions of `labels` (negative: no region) and renumbers the
// groups by first appearance. Labelled points must pass require_usable_coords (a NaN
// would break the tree's build, a huge value its searches); unlabelled points are
// never looked at. `progress` may be null.
MergeResult run_planar_merge(const std::vector<Vec3f>& points,
                             const std::vector<std::int32_t>& labels, const MergeParams& params,
                             VelmaskProgressState* progress);

}  // namespace morva::velmask
