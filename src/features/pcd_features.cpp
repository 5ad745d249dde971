#include "features/pcd_features.hpp"

#include <cstdint>
#include <vector>

#include <Eigen/Eigenvalues>

#include "features/parallel_rows.hpp"
#include "features/radius_search.hpp"

namespace morva::features {

namespace {

// Per-thread state of the loop: the search's scratch list, kept across points.
struct PointFeatureWorker {
    const float* points;
    const VoxelHashIndex* index;
    float radius;
    float voxel_size;
    float* values;
    float* normals;
    std::vector<const VoxelCell*> scratch;

    void operator()(std::size_t i) {
        const float* q = points + 3 * i;
        // Float sums of the coordinate-difference products, neighbours in search order.
        float sxx = 0.0f, sxy = 0.0f, sxz = 0.0f, syy = 0.0f, syz = 0.0f, szz = 0.0f;
        voxel_radius_visit(radius, q[0], q[1], q[2], voxel_size, *index, points, scratch,
                           [&](std::uint32_t, float dx, float dy, float dz) {
                               sxx += dx * dx;
                               sxy += dx * dy;
                               sxz += dx * dz;
                               syy += dy * dy;
                               syz += dy * dz;
                               szz += dz * dz;
                           });
        Eigen::Matrix3f s;
        s << sxx, sxy, sxz, sxy, syy, syz, sxz, syz, szz;
        // The solver's status is not consulted: whatever it returns is written.
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(s, Eigen::ComputeEigenvectors);
        const Eigen::Vector3f& ev = solver.eigenvalues();
        const auto n0 = solver.eigenvectors().col(0);
        float* v = values + 3 * i;
        float* nv = normals + 3 * i;
        v[0] = ev(0);
        v[1] = ev(1);
        v[2] = ev(2);
        nv[0] = n0(0);
        nv[1] = n0(1);
        nv[2] = n0(2);
    }
};

}  // namespace

void compute_pcd_features_native(const float* points, std::size_t n, const VoxelHashIndex& index,
                                 float radius, float voxel_size, ProgressState* progress,
                                 float* values, float* normals) {
    if (progress != nullptr) progress->reset(static_cast<std::int64_t>(n));
    parallel_static_rows(
        n, progress,
        [&] { return PointFeatureWorker{points, &index, radius, voxel_size, values, normals, {}}; },
        [&](std::size_t i) {
            for (int a = 0; a < 3; ++a) {
                values[3 * i + a] = kSkippedRowValue;
                normals[3 * i + a] = kSkippedRowValue;
            }
        });
}

}  // namespace morva::features
