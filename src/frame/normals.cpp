/*
 * Sums neighbour offsets into a 3x3 scatter and lets Eigen's self-adjoint solver find the
 * direction in which they spread least.
 */
#include "frame/normals.hpp"

#include <Eigen/Eigenvalues>

namespace morva {

Vec3f smallest_eigenvector(const ScatterSums& scatter) {
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter.matrix(),
                                                                Eigen::ComputeEigenvectors);
    // Eigenvalues come in increasing order, so column 0 belongs to the smallest.
    const Eigen::Vector3f n = solver.eigenvectors().col(0);
    return {n.x(), n.y(), n.z()};
}

Vec3f normal_of_neighbours(const PointCloud& cloud, const Vec3f& p, const std::uint32_t* neighbours,
                           std::size_t count) {
    if (count < 3) return {0.0f, 0.0f, 1.0f};
    ScatterSums scatter;
    for (std::size_t k = 0; k < count; ++k) scatter.add(cloud.coords[neighbours[k]], p);
    return smallest_eigenvector(scatter);
}

}  // namespace morva
