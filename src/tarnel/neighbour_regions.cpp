/*
 * Searches the cloud around leftover points and maps each hit to a region through the local index
 * and the region map, passing over hits that are outside the index or in no region. One function
 * collects the distinct regions around a group, the other picks the best-scoring region for a
 * single point. Both overwrite the caller's hit buffer and leave regions and map unchanged.
 */
#include "tarnel/neighbour_regions.hpp"

#include <cmath>

#include "frame/geometry.hpp"

namespace morva::tarnel {

void neighbour_regions(const PointCloud& cloud, const KDTree& tree, const RegionLookup& lookup,
                       const std::uint32_t* first, const std::uint32_t* last, float epsilon,
                       float approx, RadiusHits& hits, std::vector<std::uint8_t>& is_candidate,
                       std::vector<std::uint32_t>& candidates) {
    candidates.clear();
    for (const std::uint32_t* it = first; it != last; ++it) {
        radius_search(tree, cloud.coords[lookup.index.global(*it)].data(), epsilon, hits, false,
                      approx);
        for (const auto& hit : hits) {
            const std::uint32_t hl = lookup.index.local(hit.first);
            if (hl == kNoIndex) continue;
            const std::int32_t r = lookup.region_of[hl];
            if (r < 0 || is_candidate[r]) continue;
            is_candidate[r] = 1;
            candidates.push_back(static_cast<std::uint32_t>(r));
        }
    }
    // Clears only the marks set above, so the caller can reuse the array for its next group
    // without a pass over every region.
    for (std::uint32_t r : candidates) is_candidate[r] = 0;
}

ScoredRegion best_scored_region(const PointCloud& cloud, const KDTree& tree,
                                const RegionLookup& lookup, std::uint32_t l, float epsilon,
                                float approx, float tol, RadiusHits& hits) {
    // The floors keep the divisions below from dividing by zero.
    const float eps_scale = epsilon > 1e-8f ? epsilon : 1e-8f;
    const float tol_scale = tol > 1e-8f ? tol : 1e-8f;
    const Vec3f& p = cloud.coords[lookup.index.global(l)];
    radius_search(tree, p.data(), epsilon, hits, true, approx);
    ScoredRegion best;
    float best_score = 0.0f;
    for (const auto& hit : hits) {
        const std::uint32_t hl = lookup.index.local(hit.first);
        if (hl == kNoIndex) continue;
        const std::int32_t r = lookup.region_of[hl];
        if (r < 0) continue;
        const GrownRegion& reg = lookup.regions[static_cast<std::size_t>(r)];
        const float pd = std::fabs(signed_plane_distance(p, reg.centroid, reg.normal));
        // With epsilon 0.03 and tol 0.09, a hit at squared distance 0.015 and a plane distance of
        // 0.045 score 0.5 + 0.5 = 1.
        const float score = hit.second / eps_scale + pd / tol_scale;
        if (best.region < 0 || score < best_score) {
            best = {r, pd};
            best_score = score;
        }
    }
    return best;
}

}  // namespace morva::tarnel
