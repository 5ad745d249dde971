// Per-point normals: the smallest-eigenvalue eigenvector of a neighbourhood's scatter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/point_cloud.hpp"
#include "frame/scatter.hpp"

namespace morva {

// Eigenvector of the smallest eigenvalue of a scatter matrix, as the solver returns it
// (sign unchanged, not re-normalised, status not consulted).
Vec3f smallest_eigenvector(const ScatterSums& scatter);

// Unoriented normal at p from neighbours already found (a radius search's hits): the
// smallest-eigenvalue eigenvector of the scatter of the cloud points `neighbours` about p
// itself; (0,0,1) with fewer than 3 of them.
Vec3f normal_of_neighbours(const PointCloud& cloud, const Vec3f& p, const std::uint32_t* neighbours,
                           std::size_t count);

}  // namespace morva
