// Growth of one planar region from a seed: the seed gate, the growth test and the
// level-by-level growth with geometric refits. Shared by the chunk grower and the
// single-region grower, which differ only in the index space they grow over and in
// whether the seed is re-tested after a refit.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "frame/geometry.hpp"
#include "frame/kdtree.hpp"
#include "frame/point_cloud.hpp"
#include "tarnel/grower_params.hpp"
#include "tarnel/point_index.hpp"

namespace morva::tarnel {

// What growth reads: coordinates by cloud index, and normals from one of three places:
// a per-chunk array by local index, cloud.normals by cloud index, or (compute_normals)
// estimated by the grower itself when a point is first tested. A view: holds references
// to the cloud, tree, index and normals, which must outlive it.
struct GrowthSource {
    const PointCloud& cloud;
    const KDTree& tree;
    const LocalIndex& index;
    const Vec3f* local_normals;
    bool compute_normals;

    const Vec3f& coords_of(std::uint32_t l) const { return cloud.coords[index.global(l)]; }
    const Vec3f& stored_normal(std::uint32_t l) const {
        return local_normals ? local_normals[l] : cloud.normals[index.global(l)];
    }
};

struct RegionPlane {
    Vec3f centroid{0.0f, 0.0f, 0.0f};
    Vec3f normal{0.0f, 0.0f, 1.0f};
};

// The growth test against a plane: normals agree within an angle that narrows with the
// distance from the centroid, and the point lies within the plane-distance tolerance.
struct GrowthTest {
    float cos_alpha;
    float tol;
    float max_dist_from_cent;
    bool oriented_normals;

    explicit GrowthTest(const GrowerParams& p)
        : cos_alpha(std::cos(p.alpha_rad)),
          tol(p.epsilon_multiplier * p.epsilon),
          max_dist_from_cent(p.max_dist_from_cent),
          oriented_normals(p.oriented_normals) {}

    bool passes(const Vec3f& q, const Vec3f& nq, const RegionPlane& plane) const {
        const Vec3f& c = plane.centroid;
        const Vec3f& m = plane.normal;
        const float dx = q[0] - c[0], dy = q[1] - c[1], dz = q[2] - c[2];
        const float dist = std::sqrt(dx * dx + dy * dy + dz * dz);
        float t = dist / max_dist_from_cent;
        if (t < 0.0f) t = 0.0f;
        if (t > 1.0f) t = 1.0f;
        const float threshold = cos_alpha + t * (1.0f - cos_alpha);
        const float dot = m[0] * nq[0] + m[1] * nq[1] + m[2] * nq[2];
        const bool angle_ok = oriented_normals ? dot > threshold : std::fabs(dot) > threshold;
        return angle_ok && std::fabs(signed_plane_distance(q, c, m)) <= tol;
    }
};

// Whether the neighbourhood of `seed` (a cloud index) looks planar enough to grow from.
bool seed_passes_gate(std::uint32_t seed, const PointCloud& cloud, const KDTree& tree,
                      const GrowerParams& params, RadiusHits& hits);

// Mean plane distance of the points (cloud indices) in units of epsilon, at most
// epsilon_multiplier_average. An empty region fails.
bool region_passes_mean_residual(const std::vector<std::uint32_t>& points, const RegionPlane& plane,
                                 const PointCloud& cloud, const GrowerParams& params);

// The refit threshold after `current`: ceil(current * multiplier) read as the low 32 bits
// of a signed 64-bit integer, and at least current + 1 (unsigned comparison).
std::uint32_t next_refit_threshold(std::uint32_t current, float multiplier);

// Working buffers for growing regions in one index space; reused across attempts. Keeps
// copies of its source and parameters, but the source is itself a view: what it refers
// to must outlive the grower.
//
// With computed normals, a point's normal is estimated when the point is first tested
// (an exact radius search around it, over the whole cloud). When growth searches exactly
// too (no approximation), that same search is also the point's frontier search in the
// next level if it joins, so most points are searched once rather than twice.
class RegionGrower {
public:
    RegionGrower(const GrowthSource& source, const GrowerParams& params);

    // Grows a region from `seed` (a local index already taken out of `remaining`):
    // level by level over radius neighbours that are in `remaining` and pass the growth
    // test, refitting the plane when the region reaches the refit threshold. Points that
    // fail the re-test after a refit go back to `remaining` (the seed too when
    // `retest_seed`). On return `points` holds the region's local indices and `plane`
    // the plane of the last refit (the seed's position and normal without one).
    void grow(std::uint32_t seed, IndexedSet& remaining, bool retest_seed,
              std::vector<std::uint32_t>& points, RegionPlane& plane);

    // PCA plane of local indices.
    RegionPlane fit(const std::vector<std::uint32_t>& points);

    RadiusHits& hits() { return hits_; }

private:
    const Vec3f& normal_of(std::uint32_t l) const {
        return lazy_ ? normals_[l] : src_.stored_normal(l);
    }
    // Estimates the normal of l from an exact search whose hits stay in found_.
    void estimate_normal(std::uint32_t l);
    // Keeps the member hits in found_ for the next level's frontier entry; false when
    // the buffer is full.
    bool keep_found(std::vector<std::uint32_t>& items, std::uint32_t& start, std::uint32_t& len);

    const GrowthSource src_;
    const GrowerParams params_;
    GrowthTest test_;
    bool lazy_;
    bool share_searches_;
    RadiusHits hits_;
    std::vector<std::uint32_t> found_;
    std::vector<Vec3f> normals_;
    std::vector<std::uint8_t> known_;
    std::vector<std::uint32_t> frontier_, next_, candidates_;
    // Cached member hits per frontier position (start kNoIndex: search again).
    std::vector<std::uint32_t> front_items_, next_items_;
    std::vector<std::uint32_t> front_start_, next_start_, front_len_, next_len_;
    std::vector<std::uint32_t> stamp_;
    std::uint32_t stamp_value_ = 0;
    PlaneRowBuffer rows_;  // the rows of fit(), kept for the next one
};

}  // namespace morva::tarnel
