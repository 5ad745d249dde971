#include "tarnel/seeded_grower.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "frame/geometry.hpp"
#include "frame/normals.hpp"
#include "tarnel/point_index.hpp"
#include "tarnel/region_growth.hpp"
#include "frame/spatial_sort.hpp"
#include "tarnel/voxel_components.hpp"

namespace morva::tarnel {

namespace {

// Points whose normals are estimated from one shared search.
constexpr std::size_t kNormalGroup = 16;

}  // namespace

SeededGrowerSession::SeededGrowerSession(PointCloud cloud, const GrowerParams& params,
                                         bool normals_provided)
    : cloud_(std::move(cloud)), params_(params) {
    require_indexable(cloud_.coords.size());
    // Growth walks neighbourhoods; with neighbours close in memory it runs far faster
    // than over a cloud in scan or shuffled order.
    row_of_ = morton_order(cloud_.coords);
    permute_rows(cloud_.coords, row_of_);
    if (normals_provided) {
        permute_rows(cloud_.normals, row_of_);
    } else {
        cloud_.normals.clear();
    }
    position_of_.resize(row_of_.size());
    for (std::uint32_t i = 0; i < row_of_.size(); ++i) position_of_[row_of_[i]] = i;
    index_ = build_kdtree(cloud_);
}

void SeededGrowerSession::compute_normals() {
    const std::size_t n = cloud_.coords.size();
    cloud_.normals.assign(n, Vec3f{0.0f, 0.0f, 1.0f});
    const float eps = params_.epsilon;
    const double reach = std::sqrt(static_cast<double>(eps));
    // Points that are neighbours in the tree's leaf order share one search: a ball that
    // holds the radius neighbourhood of each of them, whose hits are then filtered per
    // point by the same squared distance the tree computes. Each point gets exactly the
    // neighbours of its own search, for a fraction of the tree walks.
    const std::vector<std::uint32_t>& leaf_order = tree_order(*index_);
    std::vector<std::uint32_t> candidates, hits;
    std::vector<float> xs, ys, zs;
    for (std::size_t start = 0; start < n; start += kNormalGroup) {
        const std::size_t end = std::min(n, start + kNormalGroup);
        Vec3f lo = cloud_.coords[leaf_order[start]], hi = lo;
        for (std::size_t k = start + 1; k < end; ++k) {
            const Vec3f& p = cloud_.coords[leaf_order[k]];
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], p[a]);
                hi[a] = std::max(hi[a], p[a]);
            }
        }
        double half_diagonal = 0.0, shift = 0.0;
        Vec3f centre;
        for (int a = 0; a < 3; ++a) {
            const double mid = 0.5 * (static_cast<double>(lo[a]) + static_cast<double>(hi[a]));
            centre[a] = static_cast<float>(mid);
            const double h = 0.5 * (static_cast<double>(hi[a]) - static_cast<double>(lo[a]));
            const double e = static_cast<double>(centre[a]) - mid;  // far from the origin, not small
            half_diagonal += h * h;
            shift += e * e;
        }
        // Every point within reach of a group point, around the rounded centre; the margin
        // is well above the rounding of the float distances.
        const double ball = (reach + std::sqrt(half_diagonal) + std::sqrt(shift)) * 1.001 + 1e-6;
        const std::size_t count = radius_search_indices(*index_, centre.data(), static_cast<float>(ball * ball), candidates);
        xs.resize(count);
        ys.resize(count);
        zs.resize(count);
        hits.resize(count);
        for (std::size_t j = 0; j < count; ++j) {
            const Vec3f& c = cloud_.coords[candidates[j]];
            xs[j] = c[0];
            ys[j] = c[1];
            zs[j] = c[2];
        }
        for (std::size_t k = start; k < end; ++k) {
            const std::uint32_t i = leaf_order[k];
            const Vec3f& p = cloud_.coords[i];
            std::size_t found = 0;
            for (std::size_t j = 0; j < count; ++j) {
                const float dx = p[0] - xs[j], dy = p[1] - ys[j], dz = p[2] - zs[j];
                float sq = dx * dx;
                sq += dy * dy;
                sq += dz * dz;
                hits[found] = candidates[j];  // kept only when it is a hit (no branch)
                found += sq < eps ? 1 : 0;
            }
            cloud_.normals[i] = normal_of_neighbours(cloud_, p, hits.data(), found);
        }
    }
}

std::vector<std::uint32_t> SeededGrowerSession::grow(std::uint32_t seed_index) const {
    const GrowerParams params = params_;
    const std::uint32_t n = size();
    const std::uint32_t seed = position_of_[seed_index];

    RadiusHits hits;
    if (!seed_passes_gate(seed, cloud_, *index_, params, hits)) return {};

    const LocalIndex everything = LocalIndex::identity(n);
    const GrowthSource source{cloud_, *index_, everything, nullptr, false};
    RegionGrower grower(source, params);
    IndexedSet remaining;
    remaining.fill_all(n);
    remaining.erase(seed);
    std::vector<std::uint32_t> region;
    RegionPlane plane;
    // The caller chose the seed: it stays in the region whatever the refits say.
    grower.grow(seed, remaining, false, region, plane);

    if (params.perform_cca) {
        Components comps;
        voxel_connected_components(cloud_, everything, region, params.epsilon, comps);
        for (std::size_t c = 0; c < comps.count(); ++c) {
            if (std::find(comps.begin_of(c), comps.end_of(c), seed) != comps.end_of(c)) {
                region.assign(comps.begin_of(c), comps.end_of(c));
                break;
            }
        }
    }
    if (region.size() < params.tau) return {};

    for (std::uint32_t& p : region) p = row_of_[p];
    std::sort(region.begin(), region.end());
    return region;
}

}  // namespace morva::tarnel
