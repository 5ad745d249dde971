// Geometry kernels: PCA plane fit, signed plane distance, median.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "frame/point_cloud.hpp"

namespace morva {

struct PlaneFit {
    Vec3f centroid{0.0f, 0.0f, 0.0f};
    Vec3f normal{0.0f, 0.0f, 1.0f};
};

// An m-by-3 matrix of coordinates, one row per point, over storage aligned as Eigen aligns
// its own matrices (so a fit reads the same whether the rows live in a matrix or in a
// buffer of the caller's).
using PlaneRows = Eigen::Map<Eigen::Matrix<float, Eigen::Dynamic, 3>, Eigen::AlignedMax>;

// Storage for PlaneRows that a caller keeps across fits. Eigen's own resize frees the old
// block before it allocates the new one, and leaves the freed pointer behind when that
// allocation fails; a buffer grows by a fresh block that replaces the old one only once
// it exists.
using PlaneRowBuffer = std::vector<float, Eigen::aligned_allocator<float>>;

// The rows of `m` points in `buffer`, grown first when it is too small (throws
// std::bad_alloc and leaves the buffer as it was when it cannot grow).
inline PlaneRows plane_rows_in(PlaneRowBuffer& buffer, std::size_t m) {
    if (buffer.size() < 3 * m) {
        PlaneRowBuffer larger(3 * m);
        buffer.swap(larger);
    }
    return PlaneRows(buffer.data(), static_cast<Eigen::Index>(m), 3);
}

// Fit of the rows; the rows are modified. No rows give centroid (0,0,0) and normal (0,0,1).
PlaneFit fit_plane_rows(PlaneRows rows);

// PCA plane of any range of point indices, visited in the range's own order.
template <class IndexRange>
PlaneFit fit_plane(const PointCloud& cloud, const IndexRange& indices) {
    Eigen::Matrix<float, Eigen::Dynamic, 3> rows(static_cast<Eigen::Index>(indices.size()), 3);
    Eigen::Index r = 0;
    for (std::uint32_t i : indices) {
        const Vec3f& p = cloud.coords[i];
        rows(r, 0) = p[0];
        rows(r, 1) = p[1];
        rows(r, 2) = p[2];
        ++r;
    }
    return fit_plane_rows(PlaneRows(rows.data(), rows.rows(), 3));
}

// Sets region.centroid and region.normal from the coordinates of region.points.
template <class Region>
void fit_region_plane(Region& region, const PointCloud& cloud) {
    const PlaneFit fit = fit_plane(cloud, region.points);
    region.centroid = fit.centroid;
    region.normal = fit.normal;
}

// (p - c) . n, summed x, y, z in that order.
inline float signed_plane_distance(const Vec3f& p, const Vec3f& c, const Vec3f& n) {
    return (p[0] - c[0]) * n[0] + (p[1] - c[1]) * n[1] + (p[2] - c[2]) * n[2];
}

// Median by in-place selection; the array is partially reordered. Empty gives 0.
float median_of(std::vector<float>& values);

}  // namespace morva
