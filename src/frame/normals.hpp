// Per-point normals: the smallest-eigenvalue eigenvector of a neighbourhood's scatter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/kdtree.hpp"
#include "frame/point_cloud.hpp"
#include "frame/scatter.hpp"

namespace morva {

// Unoriented normal of point i: smallest-eigenvalue eigenvector of the scatter of its
// radius neighbours about the point itself; (0,0,1) with fewer than 3 hits. `epsilon`
// is handed to the tree as the squared radius. `hits` is a scratch buffer.
Vec3f estimate_point_normal(const PointCloud& cloud, const KDTree& tree, float epsilon,
                            std::uint32_t i, RadiusHits& hits);
Vec3f estimate_point_normal(const PointCloud& cloud, const KDTree& tree, float epsilon,
                            std::uint32_t i);

// Eigenvector of the smallest eigenvalue of a scatter matrix, as the solver returns it
// (sign unchanged, not re-normalised, status not consulted).
Vec3f smallest_eigenvector(const ScatterSums& scatter);

// The same normal from hits already found: the smallest-eigenvalue eigenvector of the
// scatter of the cloud points `neighbours` about p; (0,0,1) with fewer than 3 of them.
Vec3f normal_of_neighbours(const PointCloud& cloud, const Vec3f& p, const std::uint32_t* neighbours,
                           std::size_t count);

}  // namespace morva
