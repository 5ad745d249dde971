#include "tarnel/seeded_grower.hpp"

#include <algorithm>
#include <utility>

#include "frame/geometry.hpp"
#include "tarnel/point_index.hpp"
#include "tarnel/region_growth.hpp"
#include "tarnel/spatial_order.hpp"
#include "tarnel/voxel_components.hpp"

namespace morva::tarnel {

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
    cloud_.normals.assign(cloud_.coords.size(), Vec3f{0.0f, 0.0f, 1.0f});
    RadiusHits hits;
    // Leaf order keeps successive searches in the same part of the tree.
    for (std::uint32_t i : tree_order(*index_)) {
        cloud_.normals[i] = estimate_point_normal(cloud_, *index_, params_.epsilon, i, hits);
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
