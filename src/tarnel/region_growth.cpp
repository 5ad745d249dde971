/*
 * Grows a planar region breadth first: each level collects the frontier's radius neighbours, tests
 * them against the current plane and turns the accepted ones into the next frontier. Once the
 * region reaches a size threshold its plane is refitted, and points that miss the new plane are
 * handed back to the caller's remaining set. When normals are computed here, the hits of a point's
 * normal search stay in found_ just long enough to be stored as its frontier search for the next
 * level. The two free checks take cloud indices, while the grower works in local indices and
 * converts through the source's index.
 */
#include "tarnel/region_growth.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>

#include "frame/normals.hpp"
#include "frame/scatter.hpp"

namespace morva::tarnel {

bool seed_passes_gate(std::uint32_t seed, const PointCloud& cloud, const KDTree& tree,
                      const GrowerParams& params, RadiusHits& hits) {
    if (!params.enable_seed_gating) return true;
    const Vec3f& s = cloud.coords[seed];
    radius_search(tree, s.data(), params.epsilon, hits, false, params.search_radius_approx);
    // Tested before the eigenvalues are computed, so sparse seeds cost one search and no solve.
    if (hits.size() < params.seed_min_neighbors) return false;
    ScatterSums scatter;
    for (const auto& hit : hits) scatter.add(cloud.coords[hit.first], s);
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter.matrix(), Eigen::EigenvaluesOnly);
    const Eigen::Vector3f l = solver.eigenvalues();
    // Eigen returns the eigenvalues in increasing order, and rounding can push the small ones just
    // below zero. The floor on l2 keeps coincident points from dividing by zero. Eigenvalues 0.01,
    // 0.9 and 1.0 give planarity 0.89 and scattering 0.01.
    const float l0 = l[0] > 0.0f ? l[0] : 0.0f;
    const float l1 = l[1] > 0.0f ? l[1] : 0.0f;
    const float l2 = l[2] > 1e-8f ? l[2] : 1e-8f;
    const float planarity = (l1 - l0) / l2;
    const float scattering = l0 / l2;
    return planarity >= params.seed_planarity_min && scattering <= params.seed_scattering_max;
}

bool region_passes_mean_residual(const std::vector<std::uint32_t>& points, const RegionPlane& plane,
                                 const PointCloud& cloud, const GrowerParams& params) {
    if (points.empty()) return false;
    double sum = 0.0;
    for (std::uint32_t g : points) {
        sum += std::fabs(signed_plane_distance(cloud.coords[g], plane.centroid, plane.normal));
    }
    const float mean = static_cast<float>(sum / static_cast<double>(points.size()));
    // The floor keeps the division defined for a zero epsilon. Distances 0.01 and 0.03 with
    // epsilon 0.04 give 0.02 / 0.04 = 0.5.
    const float scale = params.epsilon > 1e-8f ? params.epsilon : 1e-8f;
    return mean / scale <= params.epsilon_multiplier_average;
}

std::uint32_t next_refit_threshold(std::uint32_t current, float multiplier) {
    const double product = std::ceil(static_cast<double>(current) * static_cast<double>(multiplier));
    // NaN and values outside the signed 64-bit range read as -2^63 (low bits 0), which
    // leaves current + 1; tested before the cast, which would be undefined there.
    std::int64_t wide = INT64_MIN;
    if (product >= -9223372036854775808.0 && product < 9223372036854775808.0) {
        wide = static_cast<std::int64_t>(product);
    }
    // Keeping the low 32 bits can make a large product small: 3000000000 * 2 becomes 1705032704,
    // so 3000000001 is returned. In the ordinary case 10 * 1.5 gives 15, and a multiplier of 1
    // still moves 10 on to 11.
    const auto scaled = static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide) & 0xFFFFFFFFu);
    const std::uint32_t plus_one = current + 1;
    return scaled > plus_one ? scaled : plus_one;
}

namespace {

// Hits kept for the next level, per worker: beyond this the frontier searches again.
constexpr std::size_t kMaxKeptHits = std::size_t{1} << 22;

}  // namespace

RegionGrower::RegionGrower(const GrowthSource& source, const GrowerParams& params)
    : src_(source),
      params_(params),
      test_(params),
      lazy_(source.compute_normals),
      share_searches_(source.compute_normals && params.search_radius_approx == 0.0f),
      stamp_(source.index.size(), 0) {
    // Both arrays live as long as the grower, so a point's normal is estimated once and reused by
    // later regions.
    if (lazy_) {
        normals_.assign(source.index.size(), Vec3f{0.0f, 0.0f, 1.0f});
        known_.assign(source.index.size(), 0);
    }
}

// Overwrites found_ with cloud indices, so keep_found() has to run before the next search.
void RegionGrower::estimate_normal(std::uint32_t l) {
    const Vec3f& p = src_.coords_of(l);
    radius_search_indices(src_.tree, p.data(), params_.epsilon, found_, 0.0f);
    normals_[l] = normal_of_neighbours(src_.cloud, p, found_.data(), found_.size());
    known_[l] = 1;
}

bool RegionGrower::keep_found(std::vector<std::uint32_t>& items, std::uint32_t& start,
                              std::uint32_t& len) {
    // Counts the hits before non-members are dropped, so it may refuse slightly early. On refusal
    // start and len are left untouched and the caller must mark the entry kNoIndex.
    if (items.size() + found_.size() > kMaxKeptHits) return false;
    start = static_cast<std::uint32_t>(items.size());
    for (std::uint32_t g : found_) {
        const std::uint32_t l = src_.index.local(g);
        if (l != kNoIndex) items.push_back(l);
    }
    len = static_cast<std::uint32_t>(items.size()) - start;
    return true;
}

RegionPlane RegionGrower::fit(const std::vector<std::uint32_t>& points) {
    PlaneRows rows = plane_rows_in(rows_, points.size());
    Eigen::Index r = 0;
    for (std::uint32_t l : points) {
        const Vec3f& p = src_.coords_of(l);
        rows(r, 0) = p[0];
        rows(r, 1) = p[1];
        rows(r, 2) = p[2];
        ++r;
    }
    const PlaneFit f = fit_plane_rows(rows);
    return {f.centroid, f.normal};
}

void RegionGrower::grow(std::uint32_t seed, IndexedSet& remaining, bool retest_seed,
                        std::vector<std::uint32_t>& points, RegionPlane& plane) {
    const float eps = params_.epsilon;
    const float approx = params_.search_radius_approx;
    frontier_.assign(1, seed);
    front_items_.clear();
    front_start_.assign(1, kNoIndex);
    front_len_.assign(1, 0);
    // Must come before the plane is set up, because the starting plane takes the seed's normal.
    if (lazy_ && !known_[seed]) {
        estimate_normal(seed);
        if (share_searches_ && !keep_found(front_items_, front_start_[0], front_len_[0])) {
            front_start_[0] = kNoIndex;
        }
    }
    plane.centroid = src_.coords_of(seed);
    plane.normal = normal_of(seed);
    points.assign(1, seed);
    std::uint32_t next_refit = params_.first_refit;

    while (!frontier_.empty()) {
        // The stamp advances per level and carries on across calls, so marks from earlier levels
        // expire without clearing the array.
        if (++stamp_value_ == 0) {  // wrapped: forget all marks
            std::fill(stamp_.begin(), stamp_.end(), 0u);
            stamp_value_ = 1;
        }
        candidates_.clear();
        // Gather the level's candidates once each; only points still remaining can join,
        // and nothing joins the remaining set while candidates are gathered and tested.
        auto consider = [this, &remaining](std::uint32_t l) {
            if (stamp_[l] == stamp_value_ || !remaining.contains(l)) return;
            stamp_[l] = stamp_value_;
            candidates_.push_back(l);
        };
        for (std::size_t i = 0; i < frontier_.size(); ++i) {
            if (front_start_[i] != kNoIndex) {
                const std::uint32_t* it = front_items_.data() + front_start_[i];
                for (const std::uint32_t* end = it + front_len_[i]; it != end; ++it) consider(*it);
                continue;
            }
            radius_search_indices(src_.tree, src_.coords_of(frontier_[i]).data(), eps, found_, approx);
            for (std::uint32_t g : found_) {
                const std::uint32_t l = src_.index.local(g);
                if (l != kNoIndex) consider(l);
            }
        }

        next_.clear();
        next_items_.clear();
        next_start_.clear();
        next_len_.clear();
        for (std::uint32_t q : candidates_) {
            // Read before estimate_normal() sets known_, since it also tells whether found_ holds
            // this point's hits.
            const bool fresh = lazy_ && !known_[q];
            if (fresh) estimate_normal(q);
            // The plane stays fixed for the whole level, so the order of the candidates does not
            // affect which of them pass.
            if (!test_.passes(src_.coords_of(q), normal_of(q), plane)) continue;
            points.push_back(q);
            remaining.erase(q);
            next_.push_back(q);
            std::uint32_t start = kNoIndex, len = 0;
            // A point whose normal was already known left no hits in found_; the buffer still
            // holds another point's, so it has to be searched again.
            if (!(fresh && share_searches_ && keep_found(next_items_, start, len))) start = kNoIndex;
            next_start_.push_back(start);
            next_len_.push_back(len);
        }
        frontier_.swap(next_);
        front_items_.swap(next_items_);
        front_start_.swap(next_start_);
        front_len_.swap(next_len_);

        // Checked once per level, and the threshold moves one step per refit. With threshold 10,
        // multiplier 2 and a level ending at 100 points, the next threshold is 20, so the
        // following level refits again.
        if (points.size() >= next_refit) {
            next_refit = next_refit_threshold(next_refit, params_.refit_multiplier);
            plane = fit(points);
            // Points that no longer fit go back to the remaining set; those in the
            // frontier stay there, so their neighbours are still searched next level.
            std::size_t kept = 0;
            for (std::size_t i = 0; i < points.size(); ++i) {
                const std::uint32_t q = points[i];
                if ((q == seed && !retest_seed) || test_.passes(src_.coords_of(q), normal_of(q), plane)) {
                    // Compacts in place: kept never exceeds i, so no unread entry is overwritten.
                    points[kept++] = q;
                } else {
                    // A returned point may rejoin at a later level if it passes the new plane.
                    // With retest_seed the region can even end up empty.
                    remaining.insert(q);
                }
            }
            points.resize(kept);
        }
    }
}

}  // namespace morva::tarnel
