/*
 * Fits a plane by centring the rows on their mean and eigen-decomposing their scatter, and finds
 * medians by selection instead of a full sort.
 */
#include "frame/geometry.hpp"

#include <algorithm>

#include <Eigen/Eigenvalues>

namespace morva {

PlaneFit fit_plane_rows(PlaneRows rows) {
    PlaneFit fit;
    const Eigen::Index m = rows.rows();
    if (m == 0) return fit;
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    for (Eigen::Index r = 0; r < m; ++r) {
        sx += rows(r, 0);
        sy += rows(r, 1);
        sz += rows(r, 2);
    }
    const float fm = static_cast<float>(m);
    fit.centroid = {sx / fm, sy / fm, sz / fm};
    const Eigen::RowVector3f c(fit.centroid[0], fit.centroid[1], fit.centroid[2]);
    rows.rowwise() -= c;
    const Eigen::Matrix3f scatter = rows.transpose() * rows;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter, Eigen::ComputeEigenvectors);
    // Eigen returns eigenvalues in increasing order, so column 0 is the direction of least spread;
    // its sign is arbitrary.
    const Eigen::Vector3f n = solver.eigenvectors().col(0);
    fit.normal = {n.x(), n.y(), n.z()};
    return fit;
}

float median_of(std::vector<float>& values) {
    const std::size_t n = values.size();
    if (n == 0) return 0.0f;
    const std::size_t h = n / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(h), values.end());
    const float v = values[h];
    if (n % 2 == 1) return v;
    // An even count needs the lower middle too: 4 values give h = 2, so this selects index 1. It
    // may move values[h], hence the copy in v.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(h - 1), values.end());
    const float u = values[h - 1];
    return (v + u) * 0.5f;
}

}  // namespace morva
