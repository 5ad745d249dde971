#include "tarnel/chunk_grower.hpp"

#include <iostream>
#include <utility>

#include "frame/geometry.hpp"
#include "frame/uniform_draw.hpp"
#include "tarnel/neighbour_regions.hpp"

namespace morva::tarnel {

namespace {

struct AttemptState {
    std::uint32_t attempts = 0;
    std::uint32_t consecutive_failures = 0;
};

void publish(const RuntimeCallback& on_runtime, const AttemptState& st, const FailWindow& window,
             const GrowerParams& p, const IndexedSet& remaining, std::size_t n_regions, bool done) {
    if (!on_runtime) return;
    TarnelRuntime rt;
    rt.attempts = st.attempts;
    rt.consecutive_failures = st.consecutive_failures;
    rt.fail_rate = window.rate();
    rt.fail_threshold = p.failrate_threshold;
    rt.remaining = remaining.size();
    rt.regions = static_cast<std::uint32_t>(n_regions);
    rt.done = done;
    on_runtime(rt);
}

void print_attempt_line(const AttemptState& st, const FailWindow& window, const GrowerParams& p,
                        const IndexedSet& remaining, std::size_t n_regions) {
    std::cout << "Region attempts: failed=" << st.consecutive_failures
              << "\trolling_fail_rate=" << static_cast<double>(window.rate()) << "/"
              << static_cast<double>(p.failrate_threshold) << "\tregions=" << n_regions
              << "\tremaining=" << remaining.size() << '\n'
              << std::flush;
}

// Appends a region over local points, records its members and returns its index.
std::int32_t append_region(ChunkGrowResult& result, const LocalIndex& index,
                           const std::vector<std::uint32_t>& local_points, const RegionPlane& plane) {
    const auto r = static_cast<std::int32_t>(result.regions.size());
    GrownRegion region;
    region.centroid = plane.centroid;
    region.normal = plane.normal;
    region.points.reserve(local_points.size());
    for (std::uint32_t l : local_points) {
        region.points.push_back(index.global(l));
        result.point_region[l] = r;
    }
    result.regions.push_back(std::move(region));
    return r;
}

// Small leftover clusters join the region whose plane they lie on best, if within the
// tolerance; touched regions are refitted once at the end.
void absorb_leftover_clusters(const PointCloud& cloud, const KDTree& tree, const LocalIndex& index,
                              const GrowerParams& p, float tol, IndexedSet& remaining,
                              ChunkGrowResult& result, RadiusHits& hits) {
    Components comps;
    const std::vector<std::uint32_t> leftovers = remaining.items();
    voxel_connected_components(cloud, index, leftovers, p.epsilon, comps);
    const std::size_t n_regions = result.regions.size();
    std::vector<std::uint8_t> is_candidate(n_regions, 0);
    std::vector<std::uint8_t> touched(n_regions, 0);
    std::vector<std::uint32_t> candidates;
    const RegionLookup lookup{index, result.point_region, result.regions};
    for (std::size_t c = 0; c < comps.count(); ++c) {
        if (comps.size_of(c) >= p.tau) continue;
        neighbour_regions(cloud, tree, lookup, comps.begin_of(c), comps.end_of(c), p.epsilon,
                          p.search_radius_approx, hits, is_candidate, candidates);
        if (candidates.empty()) continue;
        const float k_size = static_cast<float>(comps.size_of(c));
        std::uint32_t best = candidates[0];
        float best_mean = 0.0f;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const GrownRegion& reg = result.regions[candidates[i]];
            float sum = 0.0f;
            for (const std::uint32_t* it = comps.begin_of(c); it != comps.end_of(c); ++it) {
                sum += std::fabs(signed_plane_distance(cloud.coords[index.global(*it)], reg.centroid,
                                                       reg.normal));
            }
            const float mean = sum / k_size;
            if (i == 0 || mean < best_mean) {
                best = candidates[i];
                best_mean = mean;
            }
        }
        if (!(tol >= best_mean)) continue;
        GrownRegion& reg = result.regions[best];
        for (const std::uint32_t* it = comps.begin_of(c); it != comps.end_of(c); ++it) {
            reg.points.push_back(index.global(*it));
            result.point_region[*it] = static_cast<std::int32_t>(best);
            remaining.erase(*it);
        }
        touched[best] = 1;
    }
    for (std::size_t r = 0; r < n_regions; ++r) {
        if (touched[r]) fit_region_plane(result.regions[r], cloud);
    }
}

// Single leftovers join the region of their best-scoring labelled neighbour when their
// plane distance is below the tolerance; nothing is refitted.
void absorb_single_leftovers(const PointCloud& cloud, const KDTree& tree, const LocalIndex& index,
                             const GrowerParams& p, float tol, IndexedSet& remaining,
                             ChunkGrowResult& result, RadiusHits& hits) {
    const RegionLookup lookup{index, result.point_region, result.regions};
    // A copy of the walk: absorbed points leave the set while it is walked.
    const std::vector<std::uint32_t> walk = remaining.items();
    for (std::uint32_t l : walk) {
        const ScoredRegion best = best_scored_region(cloud, tree, lookup, l, p.epsilon,
                                                     p.search_radius_approx, tol, hits);
        // Strict, while the cluster step above and the leftover reassignment (leftovers.cpp,
        // per chunk and over the whole cloud, when enabled) accept a plane distance equal
        // to tol: a lone point exactly at the tolerance is left to that reassignment, and
        // stays unlabelled without it. Making the boundaries agree would change labels.
        if (best.region >= 0 && best.plane_distance < tol) {
            result.regions[static_cast<std::size_t>(best.region)].points.push_back(index.global(l));
            result.point_region[l] = best.region;
            remaining.erase(l);
        }
    }
}

}  // namespace

ChunkGrowth::ChunkGrowth(const PointCloud& cloud, const KDTree& tree, const LocalIndex& members,
                         const GrowerParams& params, std::mt19937& generator,
                         RuntimeCallback on_runtime, const Vec3f* chunk_normals,
                         ChunkGrowOptions options)
    : cloud_(cloud),
      tree_(tree),
      members_(members),
      params_(params),
      generator_(generator),
      on_runtime_(std::move(on_runtime)),
      options_(std::move(options)),
      tol_(params.epsilon_multiplier * params.epsilon),
      window_(params.failrate_window),
      failed_(members.size()),
      source_{cloud, tree, members, chunk_normals, chunk_normals == nullptr && cloud.normals.empty()},
      grower_(source_, params) {
    result_.point_region.assign(members.size(), -1);
    remaining_.fill_all(members.size());
}

bool ChunkGrowth::attempt() {
    const GrowerParams& p = params_;
    const std::uint32_t before = remaining_.size();
    const std::uint32_t seed = remaining_.at(draw_below(generator_, before));
    remaining_.erase(seed);
    ++attempts_;
    if (options_.on_seed) options_.on_seed(members_.global(seed));

    if (!seed_passes_gate(members_.global(seed), cloud_, tree_, p, grower_.hits())) {
        ++consecutive_failures_;
        window_.push(1);
        publish(on_runtime_, {attempts_, consecutive_failures_}, window_, p, remaining_,
                result_.regions.size(), false);
    } else {
        grower_.grow(seed, remaining_, true, region_, plane_);
        bool success = false;
        if (region_.size() < p.tau) {
            for (std::uint32_t l : region_) remaining_.insert(l);
        } else if (p.perform_cca) {
            voxel_connected_components(cloud_, members_, region_, p.epsilon, comps_);
            for (std::size_t c = 0; c < comps_.count(); ++c) {
                if (comps_.size_of(c) < p.tau) {
                    for (const std::uint32_t* it = comps_.begin_of(c); it != comps_.end_of(c); ++it) {
                        remaining_.insert(*it);
                    }
                    continue;
                }
                component_.assign(comps_.begin_of(c), comps_.end_of(c));
                const RegionPlane fitted = grower_.fit(component_);
                const std::int32_t r = append_region(result_, members_, component_, fitted);
                if (!success) {
                    success = region_passes_mean_residual(result_.regions[r].points, fitted, cloud_, p);
                }
            }
        } else {
            const std::int32_t r = append_region(result_, members_, region_, plane_);
            success = region_passes_mean_residual(result_.regions[r].points, plane_, cloud_, p);
        }
        if (success) {
            consecutive_failures_ = 0;
            window_.push(0);
        } else {
            ++consecutive_failures_;
            window_.push(1);
        }
        const AttemptState st{attempts_, consecutive_failures_};
        publish(on_runtime_, st, window_, p, remaining_, result_.regions.size(), false);
        if (p.verbose) print_attempt_line(st, window_, p, remaining_, result_.regions.size());
    }

    if (remaining_.empty()) return true;
    // Written so that a NaN threshold stops too: the loop must end whatever the record holds.
    if (window_.full() && !(window_.rate() < p.failrate_threshold)) return true;
    if (!options_.stop_when_all_failed) return false;
    // Points leave the set for good only with a rejected seed or an appended region;
    // every other attempt gives back all it took.
    failed_.note(seed, remaining_.size() == before);
    // Every further attempt would fail and give its points back: the window would fill
    // with failures and end the loop with these very regions and leftover points, only
    // held in another order.
    return failed_.count() == remaining_.size();
}

ChunkGrowResult ChunkGrowth::finish() {
    const GrowerParams& p = params_;
    publish(on_runtime_, {attempts_, consecutive_failures_}, window_, p, remaining_,
            result_.regions.size(), true);
    if (options_.absorb_leftovers) {
        if (!remaining_.empty() && !result_.regions.empty()) {
            absorb_leftover_clusters(cloud_, tree_, members_, p, tol_, remaining_, result_,
                                     grower_.hits());
        }
        if (!remaining_.empty()) {
            absorb_single_leftovers(cloud_, tree_, members_, p, tol_, remaining_, result_,
                                    grower_.hits());
        }
    }
    result_.leftover = remaining_.items();
    return std::move(result_);
}

ChunkGrowResult grow_regions_in_chunk(const PointCloud& cloud, const KDTree& tree,
                                      const LocalIndex& members, GrowerParams params,
                                      std::mt19937& generator, const RuntimeCallback& on_runtime,
                                      const Vec3f* chunk_normals, const ChunkGrowOptions& options) {
    ChunkGrowth growth(cloud, tree, members, params, generator, on_runtime, chunk_normals, options);
    growth.run([] { return false; });
    return growth.finish();
}

}  // namespace morva::tarnel
