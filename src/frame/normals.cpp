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

}  // namespace morva
