#include "tarnel/leftovers.hpp"

#include <algorithm>
#include <cmath>

#include "frame/geometry.hpp"
#include "tarnel/neighbour_regions.hpp"
#include "tarnel/voxel_components.hpp"

namespace morva::tarnel {

namespace {

struct Assigner {
    const LocalIndex& index;
    std::vector<std::int32_t>& region_map;
    std::vector<GrownRegion>& regions;
    std::int32_t* labels;

    void assign(std::uint32_t l, std::uint32_t r) const {
        const std::uint32_t g = index.global(l);
        if (labels) labels[g] = static_cast<std::int32_t>(r);
        region_map[l] = static_cast<std::int32_t>(r);
        regions[r].points.push_back(g);
    }
};

float plane_distance(const Vec3f& p, const GrownRegion& r) {
    return std::fabs(signed_plane_distance(p, r.centroid, r.normal));
}

// Removes the points that have been assigned from the unassigned list.
void drop_assigned(std::vector<std::uint32_t>& unassigned, const std::vector<std::int32_t>& region_map) {
    unassigned.erase(std::remove_if(unassigned.begin(), unassigned.end(),
                                    [&](std::uint32_t l) { return region_map[l] >= 0; }),
                     unassigned.end());
}

void new_clusters(const PointCloud& cloud, const LocalIndex& index,
                  const std::vector<std::uint32_t>& unassigned, float epsilon, std::int32_t next,
                  std::int32_t* labels) {
    Components comps;
    voxel_connected_components(cloud, index, unassigned, epsilon, comps);
    for (std::size_t c = 0; c < comps.count(); ++c) {
        if (comps.size_of(c) == 0) continue;
        for (const std::uint32_t* it = comps.begin_of(c); it != comps.end_of(c); ++it) {
            labels[index.global(*it)] = next;
        }
        ++next;
    }
}

}  // namespace

void reassign_leftovers(const PointCloud& cloud, const KDTree& tree, const LocalIndex& index,
                        std::vector<std::int32_t>& region_map, std::vector<std::uint32_t>& unassigned,
                        std::vector<GrownRegion>& regions, const GrowerParams& params,
                        std::int32_t* labels, bool new_cluster_ids) {
    if (unassigned.empty()) return;
    const bool number_clusters = labels != nullptr && new_cluster_ids;
    if (regions.empty()) {
        if (number_clusters) new_clusters(cloud, index, unassigned, params.epsilon, 0, labels);
        return;
    }

    const float eps = params.epsilon;
    const float approx = params.search_radius_approx;
    const float tol = params.epsilon_multiplier * params.epsilon;
    const Assigner assigner{index, region_map, regions, labels};
    const RegionLookup lookup{index, region_map, regions};
    RadiusHits hits;

    // Phase 1: connected groups, each against the regions found around its points.
    {
        Components comps;
        voxel_connected_components(cloud, index, unassigned, eps, comps);
        std::vector<std::uint8_t> is_candidate(regions.size(), 0);
        std::vector<std::uint8_t> touched(regions.size(), 0);
        std::vector<std::uint32_t> candidates;
        for (std::size_t c = 0; c < comps.count(); ++c) {
            neighbour_regions(cloud, tree, lookup, comps.begin_of(c), comps.end_of(c), eps, approx,
                              hits, is_candidate, candidates);
            if (candidates.empty()) continue;
            for (const std::uint32_t* it = comps.begin_of(c); it != comps.end_of(c); ++it) {
                const Vec3f& p = cloud.coords[index.global(*it)];
                std::uint32_t best = candidates[0];
                float best_d = plane_distance(p, regions[best]);
                for (std::size_t i = 1; i < candidates.size(); ++i) {
                    const float d = plane_distance(p, regions[candidates[i]]);
                    if (d < best_d) {
                        best = candidates[i];
                        best_d = d;
                    }
                }
                if (best_d <= tol) {
                    assigner.assign(*it, best);
                    touched[best] = 1;
                }
            }
        }
        for (std::size_t r = 0; r < regions.size(); ++r) {
            if (touched[r]) fit_region_plane(regions[r], cloud);
        }
        drop_assigned(unassigned, region_map);
    }

    // Phase 2: single points, scored by distance to a labelled neighbour and plane
    // distance to its region; no refits.
    for (std::uint32_t l : unassigned) {
        const ScoredRegion best = best_scored_region(cloud, tree, lookup, l, eps, approx, tol, hits);
        // Inclusive, unlike the strict test of the chunk grower's single-leftover step
        // (chunk_grower.cpp), which leaves a point exactly at tol to this one. The two
        // boundaries differ on purpose; labels depend on both.
        if (best.region >= 0 && best.plane_distance <= tol) {
            assigner.assign(l, static_cast<std::uint32_t>(best.region));
        }
    }
    drop_assigned(unassigned, region_map);

    // Phase 3: what is left becomes new clusters, numbered above every region id (a region
    // may hold no point, and its id still means that region) and every label in use.
    if (number_clusters && !unassigned.empty()) {
        std::int32_t next = static_cast<std::int32_t>(regions.size());
        for (std::uint32_t g = 0; g < cloud.coords.size(); ++g) next = std::max(next, labels[g] + 1);
        new_clusters(cloud, index, unassigned, eps, next, labels);
    }
}

}  // namespace morva::tarnel
