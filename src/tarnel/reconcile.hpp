// Joining chunk regions that share points and lie on one plane, renumbering, and
// rebuilding the regions from the home labels.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/point_cloud.hpp"
#include "tarnel/chunk_grower.hpp"

namespace morva::tarnel {

struct MergeOptions {
    bool enabled = true;
    float angle_deg = 5.0f;
    float distance_factor = 3.0f;
};

inline void clamp_merge_options(MergeOptions& o) {
    if (o.angle_deg < 0.0f) {
        o.angle_deg = 0.0f;
    } else if (o.angle_deg > 90.0f) {
        o.angle_deg = 90.0f;
    }
    if (!(o.distance_factor > 0.0f)) o.distance_factor = 0.0f;
}

// Plane of a chunk region, by global id.
struct RegionPlaneRecord {
    Vec3f centroid{0.0f, 0.0f, 0.0f};
    Vec3f normal{0.0f, 0.0f, 1.0f};
};

// Whether two chunk regions lie on one plane: normals within angle_deg, each centroid
// within distance_factor * epsilon of the other's plane.
bool regions_coplanar(const RegionPlaneRecord& a, const RegionPlaneRecord& b, float angle_deg,
                      float threshold);

// Groups the global regions: pairs (a < b, packed as a << 32 | b) that pass the
// coplanarity test are united (when merging is enabled); group ids follow the smallest
// global id of each group. Labels >= 0 are rewritten to group ids and the groups are
// rebuilt from the labels and refitted. Returns the merged regions.
std::vector<GrownRegion> reconcile_chunks(const PointCloud& cloud,
                                          const std::vector<RegionPlaneRecord>& global_regions,
                                          std::vector<std::uint64_t>& candidate_pairs,
                                          std::vector<std::int32_t>& labels, const MergeOptions& merge,
                                          float epsilon);

}  // namespace morva::tarnel
