// Largest spatially connected part of a plane's inliers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/kdtree.hpp"
#include "frame/point_cloud.hpp"

namespace morva::quorrin {

// Buffers reused across calls of one extraction.
struct ClusterScratch {
    std::vector<std::uint8_t> mark;     // per point: 0 no candidate, 1 candidate, 2 visited
    std::vector<std::uint32_t> order;   // every component in visiting order, one after another
};

// Splits the distinct candidate indices into components in which two candidates are
// joined when their squared distance is strictly below `r` (`r` is the tree's squared
// radius, not squared again); points that are not candidates never join anything. The
// largest component is returned in breadth-first visiting order; of equal sizes the one
// found first (holding the earliest candidate) wins. Empty only for no candidates.
std::vector<std::uint32_t> largest_cluster(const PointCloud& cloud, const KDTree& tree,
                                           const std::uint32_t* candidates, std::size_t count,
                                           float r, ClusterScratch& scratch);

inline std::vector<std::uint32_t> largest_cluster(const PointCloud& cloud, const KDTree& tree,
                                                  const std::vector<std::uint32_t>& candidates,
                                                  float r) {
    ClusterScratch scratch;
    return largest_cluster(cloud, tree, candidates.data(), candidates.size(), r, scratch);
}

}  // namespace morva::quorrin
