// The one place that names nanoflann: tree type, leaf size and search options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <nanoflann.hpp>

#include "frame/point_cloud.hpp"

namespace morva {

using KDTree = nanoflann::KDTreeSingleIndexAdaptor<
    nanoflann::L2_Simple_Adaptor<float, PointCloud, float, std::uint32_t>, PointCloud, 3,
    std::uint32_t>;

inline constexpr std::size_t kKdLeafSize = 10;

// (point index, squared distance) pairs as nanoflann reports them.
using RadiusHits = std::vector<std::pair<std::uint32_t, float>>;

// Builds the tree over every point of `cloud` (one build thread). The cloud must
// outlive the tree and must not change while the tree is used.
inline std::unique_ptr<KDTree> build_kdtree(const PointCloud& cloud) {
    return std::make_unique<KDTree>(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(kKdLeafSize));
}

// Points whose squared distance from `query` is strictly below `sq_radius`, the query
// point included. `hits` is cleared first and reused by the caller across searches.
inline std::size_t radius_search(const KDTree& tree, const float* query, float sq_radius,
                                 RadiusHits& hits, bool sorted = false, float eps = 0.0f) {
    nanoflann::SearchParams params(32, eps, sorted);
    return tree.radiusSearch(query, sq_radius, hits, params);
}

// Collects only the indices of a radius search (no distances, no pairs).
struct IndexResultSet {
    float radius;
    std::vector<std::uint32_t>& indices;

    std::size_t size() const { return indices.size(); }
    bool full() const { return true; }
    bool addPoint(float dist, std::uint32_t index) {
        if (dist < radius) indices.push_back(index);
        return true;
    }
    float worstDist() const { return radius; }
};

// The same points as radius_search, as indices only, in the tree's own order.
inline std::size_t radius_search_indices(const KDTree& tree, const float* query, float sq_radius,
                                         std::vector<std::uint32_t>& indices, float eps = 0.0f) {
    indices.clear();
    IndexResultSet result{sq_radius, indices};
    tree.findNeighbors(result, query, nanoflann::SearchParams(32, eps, false));
    return indices.size();
}

// The k nearest points (the query point included when it is in the tree), nearest first.
inline std::size_t knn_search(const KDTree& tree, const float* query, std::size_t k,
                              std::uint32_t* indices, float* sq_dists) {
    return tree.knnSearch(query, k, indices, sq_dists);
}

}  // namespace morva
