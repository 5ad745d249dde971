#include <Eigen/Eigenvalues>

#include "frame/geometry.hpp"

namespace morva {

Vec3f estimate_point_normal(const PointCloud& cloud, const KDTree& tree, float epsilon,
                            std::uint32_t i, RadiusHits& hits) {
    const Vec3f& p = cloud.coords[i];
    radius_search(tree, p.data(), epsilon, hits);
    if (hits.size() < 3) return {0.0f, 0.0f, 1.0f};
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (const auto& hit : hits) {
        const Vec3f& q = cloud.coords[hit.first];
        const Eigen::Vector3f d(q[0] - p[0], q[1] - p[1], q[2] - p[2]);
        scatter.noalias() += d * d.transpose();
    }
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter, Eigen::ComputeEigenvectors);
    const Eigen::Vector3f n = solver.eigenvectors().col(0);
    return {n.x(), n.y(), n.z()};
}

Vec3f estimate_point_normal(const PointCloud& cloud, const KDTree& tree, float epsilon,
                            std::uint32_t i) {
    RadiusHits hits;
    return estimate_point_normal(cloud, tree, epsilon, i, hits);
}

Vec3f normal_of_neighbours(const PointCloud& cloud, const Vec3f& p, const std::uint32_t* neighbours,
                           std::size_t count) {
    if (count < 3) return {0.0f, 0.0f, 1.0f};
    // The six distinct entries of the symmetric scatter matrix.
    float xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const Vec3f& q = cloud.coords[neighbours[k]];
        const float dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
        xx += dx * dx;
        xy += dx * dy;
        xz += dx * dz;
        yy += dy * dy;
        yz += dy * dz;
        zz += dz * dz;
    }
    Eigen::Matrix3f scatter;
    scatter << xx, xy, xz, xy, yy, yz, xz, yz, zz;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter, Eigen::ComputeEigenvectors);
    const Eigen::Vector3f n = solver.eigenvectors().col(0);
    return {n.x(), n.y(), n.z()};
}

}  // namespace morva
