/*
 * Fits a plane to each labelled region. Point indices are first grouped by region into one flat
 * array; each region's slice then goes to a fit that takes the centroid, the scatter around it and
 * the eigen-decomposition, with the direction of least spread as the normal. Nothing is kept
 * between calls, and the records come out in the order of the region labels passed in.
 */
#include "velmask/region_geometry.hpp"

#include <cmath>
#include <cstddef>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "frame/scatter.hpp"

namespace morva::velmask {

namespace {

// Centroid, covariance (divided by the point count), eigen-decomposition and planarity
// of one region whose point indices are idx[0..n).
void fit_region(const std::vector<Vec3f>& coords, const std::uint32_t* idx, std::size_t n,
                RegionGeometry& g) {
    // Needs n of at least 1, as both the centroid and the covariance are divided by it.
    const float count = static_cast<float>(n);
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
        const Vec3f& p = coords[idx[k]];
        sx += p[0];
        sy += p[1];
        sz += p[2];
    }
    const float cx = sx / count, cy = sy / count, cz = sz / count;
    g.centroid = {cx, cy, cz};

    ScatterSums scatter;
    for (std::size_t k = 0; k < n; ++k) scatter.add(coords[idx[k]], g.centroid);
    Eigen::Matrix3f cov = scatter.matrix();
    cov /= count;

    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(cov, Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success) return;  // keeps the fresh normal; not valid

    const Eigen::Vector3f& ev = solver.eigenvalues();
    g.eigenvalues = {ev(0), ev(1), ev(2)};

    // Eigen sorts the eigenvalues in ascending order, so column 0 is the direction in which the
    // points spread least, the plane's normal. Its sign is arbitrary: two coplanar regions may get
    // opposite normals.
    Eigen::Vector3f v = solver.eigenvectors().col(0);
    const float q = v(0) * v(0) + v(1) * v(1) + v(2) * v(2);
    if (q > 0.0f) {
        const float len = std::sqrt(q);
        v(0) /= len;
        v(1) /= len;
        v(2) /= len;
    }
    g.normal = {v(0), v(1), v(2)};

    const float s = (ev(0) + ev(1)) + ev(2);
    // With a total spread this small, as for coincident points, the ratio would mean nothing.
    // Otherwise eigenvalues (0, 1, 1) give planarity 1, and (1, 1, 1) give 1 - 1/3, about 0.67.
    if (s <= 1e-8f) {
        g.planarity = 0.0f;
    } else {
        const float p = 1.0f - ev(0) / s;
        g.planarity = p > 0.0f ? p : 0.0f;  // a NaN becomes 0
    }
    g.valid = std::isfinite(g.normal[0]) && std::isfinite(g.normal[1]) &&
              std::isfinite(g.normal[2]) && std::isfinite(g.planarity) && g.point_count != 0;
}

}  // namespace

std::vector<RegionGeometry> compute_region_geometry(const std::vector<Vec3f>& coords,
                                                    const std::vector<std::int32_t>& labels,
                                                    const std::vector<std::int32_t>& region_labels,
                                                    const LabelMap& label_to_index) {
    const std::size_t n = labels.size() < coords.size() ? labels.size() : coords.size();
    const std::size_t regions = region_labels.size();

    // Gather: the point indices of every region, in ascending point order, as one
    // counting sort into a single index array (offsets[r] .. offsets[r+1]).
    std::vector<std::int32_t> point_region(n, -1);
    // Counts go in one slot late, so that the running sum turns them into start positions: regions
    // of 2, 0 and 3 points give 0, 2, 2, 5.
    std::vector<std::size_t> offsets(regions + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t label = labels[i];
        if (label < 0) continue;
        const std::int32_t* r = label_to_index.find(static_cast<std::uint64_t>(label));
        if (r == nullptr) continue;
        point_region[i] = *r;
        ++offsets[static_cast<std::size_t>(*r) + 1];
    }
    for (std::size_t r = 0; r < regions; ++r) offsets[r + 1] += offsets[r];
    std::vector<std::uint32_t> members(offsets[regions]);
    {
        // The write cursors are a copy, since the fits below still need the starts in `offsets`.
        std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t r = point_region[i];
            if (r >= 0) members[fill[static_cast<std::size_t>(r)]++] = static_cast<std::uint32_t>(i);
        }
    }

    std::vector<RegionGeometry> out(regions);
    for (std::size_t r = 0; r < regions; ++r) {
        RegionGeometry& g = out[r];
        g.label = region_labels[r];
        const std::size_t count = offsets[r + 1] - offsets[r];
        g.point_count = static_cast<std::int32_t>(count);
        // An empty region keeps the default record, with `valid` false.
        if (count == 0) continue;
        fit_region(coords, members.data() + offsets[r], count, g);
    }
    return out;
}

}  // namespace morva::velmask
