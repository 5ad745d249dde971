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

// Every point index once, in the tree's leaf order: neighbouring entries lie close in
// space, so visiting points in this order keeps successive searches cache-friendly.
inline const std::vector<std::uint32_t>& tree_order(const KDTree& tree) { return tree.vAcc; }

// Points whose squared distance from `query` is strictly below `sq_radius`, the query
// point included. `hits` is cleared first and reused by the caller across searches.
inline std::size_t radius_search(const KDTree& tree, const float* query, float sq_radius,
                                 RadiusHits& hits, bool sorted = false, float eps = 0.0f) {
    nanoflann::SearchParams params(32, eps, sorted);
    return tree.radiusSearch(query, sq_radius, hits, params);
}

// Calls visit(index) for every point whose squared distance from `query` is strictly
// below `sq_radius`, the query point included, in the order the tree finds them (the
// order an unsorted radius_search reports), without collecting them; exact search.
template <class Visit>
void radius_visit(const KDTree& tree, const float* query, float sq_radius, Visit&& visit) {
    struct Sink {
        float radius;
        Visit& fn;
        std::size_t count = 0;
        void init() {}
        void clear() {}
        std::size_t size() const { return count; }
        bool full() const { return true; }
        float worstDist() const { return radius; }
        bool addPoint(float dist, std::uint32_t index) {
            if (dist < radius) {
                ++count;
                fn(index);
            }
            return true;
        }
    };
    Sink sink{sq_radius, visit};
    tree.findNeighbors(sink, query, nanoflann::SearchParams(32, 0.0f, false));
}

// The k nearest points (the query point included when it is in the tree), nearest first.
inline std::size_t knn_search(const KDTree& tree, const float* query, std::size_t k,
                              std::uint32_t* indices, float* sq_dists) {
    return tree.knnSearch(query, k, indices, sq_dists);
}

}  // namespace morva
