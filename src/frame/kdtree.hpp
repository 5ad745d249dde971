// The one place that names nanoflann: tree type, leaf size and search options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanoflann.hpp>

// The build accepts only the 1.4 series (cmake/MorvaDependencies.cmake); this catches a
// different nanoflann.hpp found first on the include path. (1.4.3 still says 0x142.)
#if !defined(NANOFLANN_VERSION) || NANOFLANN_VERSION < 0x140 || NANOFLANN_VERSION >= 0x150
#error "morva needs nanoflann 1.4.x: 1.5 renamed SearchParams and the index's vAcc"
#endif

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
// nanoflann 1.4 has no accessor for this order: it is the index's public data member vAcc
// (the only other way out is saveIndex, a serialisation of the whole tree). This is the one
// place that reads it.
inline const std::vector<std::uint32_t>& tree_order(const KDTree& tree) { return tree.vAcc; }

// Points whose squared distance from `query` is strictly below `sq_radius`, the query
// point included. `hits` is cleared first and reused by the caller across searches.
inline std::size_t radius_search(const KDTree& tree, const float* query, float sq_radius,
                                 RadiusHits& hits, bool sorted = false, float eps = 0.0f) {
    nanoflann::SearchParams params(32, eps, sorted);
    return tree.radiusSearch(query, sq_radius, hits, params);
}

namespace detail {

// nanoflann result set that hands every hit to a callback instead of storing it.
template <class Fn>
struct VisitingResultSet {
    float radius;
    Fn& on_hit;
    bool full() const { return true; }
    float worstDist() const { return radius; }
    bool addPoint(float dist, std::uint32_t index) {
        if (dist < radius) on_hit(index, dist);
        return true;
    }
};

}  // namespace detail

// The same hits as radius_search, handed to on_hit(index, sq_dist) one by one as the
// tree walk finds them, in no particular order; nothing is stored.
template <class Fn>
inline void radius_visit(const KDTree& tree, const float* query, float sq_radius, Fn&& on_hit,
                         float eps = 0.0f) {
    detail::VisitingResultSet<std::remove_reference_t<Fn>> result{sq_radius, on_hit};
    tree.findNeighbors(result, query, nanoflann::SearchParams(32, eps, false));
}

// The same points as radius_search, as indices only, in the tree's own order.
inline std::size_t radius_search_indices(const KDTree& tree, const float* query, float sq_radius,
                                         std::vector<std::uint32_t>& indices, float eps = 0.0f) {
    indices.clear();
    radius_visit(tree, query, sq_radius, [&indices](std::uint32_t i, float) { indices.push_back(i); },
                 eps);
    return indices.size();
}

// The k nearest points (the query point included when it is in the tree), nearest first.
inline std::size_t knn_search(const KDTree& tree, const float* query, std::size_t k,
                              std::uint32_t* indices, float* sq_dists) {
    return tree.knnSearch(query, k, indices, sq_dists);
}

}  // namespace morva
