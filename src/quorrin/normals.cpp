#include "quorrin/normals.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "frame/scatter.hpp"

namespace morva::quorrin {

void estimate_normals(PointCloud& cloud, const KDTree& tree, float epsilon) {
    const std::size_t n = cloud.coords.size();
    cloud.normals.resize(n, Vec3f{0.0f, 0.0f, 1.0f});
    if (tree_order(tree).size() != n) {
        throw std::invalid_argument("estimate_normals needs the tree over the same points");
    }
    // Each row depends only on its own neighbourhood, so the points are visited in the
    // tree's leaf order, which keeps the searches' memory accesses close together.
    for (const std::uint32_t i : tree_order(tree)) {
        const Vec3f& p = cloud.coords[i];
        ScatterSums scatter;  // of the differences q - p
        radius_visit(tree, p.data(), epsilon, [&](std::uint32_t j, float) { scatter.add(cloud.coords[j], p); });
        if (scatter.count < 3) continue;
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter.matrix(),
                                                                    Eigen::ComputeEigenvectors);
        if (solver.info() != Eigen::Success) continue;
        const Eigen::Vector3f v = solver.eigenvectors().col(0);
        const float length = std::sqrt(v.x() * v.x() + v.y() * v.y() + v.z() * v.z());
        if (length < 1e-8f) continue;
        cloud.normals[i] = {v.x() / length, v.y() / length, v.z() / length};
    }
}

}  // namespace morva::quorrin
