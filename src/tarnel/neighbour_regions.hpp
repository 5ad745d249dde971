// The two questions that leftover points ask of the regions around them, shared by the
// chunk grower's own leftover steps and the leftover reassignment.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/kdtree.hpp"
#include "frame/point_cloud.hpp"
#include "tarnel/chunk_grower.hpp"
#include "tarnel/point_index.hpp"

namespace morva::tarnel {

// Where the labelled points of an index space are: `region_of` holds, per local index,
// its region in `regions` or -1.
struct RegionLookup {
    const LocalIndex& index;
    const std::vector<std::int32_t>& region_of;
    const std::vector<GrownRegion>& regions;
};

// The regions holding a radius neighbour (squared radius `epsilon`, approximation
// `approx`) of any of the local points [first, last), each once, in the order found.
// `is_candidate` has one zero byte per region and is all zero again on return.
void neighbour_regions(const PointCloud& cloud, const KDTree& tree, const RegionLookup& lookup,
                       const std::uint32_t* first, const std::uint32_t* last, float epsilon,
                       float approx, RadiusHits& hits, std::vector<std::uint8_t>& is_candidate,
                       std::vector<std::uint32_t>& candidates);

struct ScoredRegion {
    std::int32_t region = -1;   // -1: no labelled neighbour
    float plane_distance = 0.0f;
};

// Over the labelled radius neighbours h of local point l, nearest first, the region that
// minimises d2(l, h) / max(epsilon, 1e-8) + pd / max(tol, 1e-8), with pd the plane
// distance of l (not of h) from the region; a later hit wins only with a strictly
// smaller score, so equal scores keep the nearer hit.
ScoredRegion best_scored_region(const PointCloud& cloud, const KDTree& tree,
                                const RegionLookup& lookup, std::uint32_t l, float epsilon,
                                float approx, float tol, RadiusHits& hits);

}  // namespace morva::tarnel
