/*
 * Joins regions that were grown separately in different chunks but lie on one plane. Candidate
 * pairs that pass the coplanarity test are united in a disjoint-set structure, the resulting
 * groups are numbered without gaps, and the labels are rewritten in place to those numbers. Point
 * lists and planes are then rebuilt from the labels, which happens even when merging is off.
 */
#include "tarnel/reconcile.hpp"

#include <algorithm>
#include <cmath>

#include "frame/angles.hpp"
#include "frame/disjoint_sets.hpp"
#include "frame/geometry.hpp"

namespace morva::tarnel {

namespace {

Vec3f normalised(const Vec3f& n) {
    const float sq = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    // A zero normal is returned as it is, avoiding a division by zero. Its dot product is then 0
    // and the angle 90 degrees, so it fails any angle limit below that.
    if (!(sq > 0.0f)) return n;
    const float len = std::sqrt(sq);
    return {n[0] / len, n[1] / len, n[2] / len};
}

float dot3(const Vec3f& a, const Vec3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

bool regions_coplanar(const RegionPlaneRecord& a, const RegionPlaneRecord& b, float angle_deg,
                      float threshold) {
    const Vec3f na = normalised(a.normal);
    const Vec3f nb = normalised(b.normal);
    // The absolute value makes opposite normals count as parallel. The cap at 1 is needed because
    // rounding can push the product of two unit vectors slightly above it, where acos gives NaN.
    const float x = std::min(std::fabs(dot3(na, nb)), 1.0f);
    const float angle = radians_to_degrees(std::acos(x));
    if (angle > angle_deg) return false;
    const Vec3f ab{b.centroid[0] - a.centroid[0], b.centroid[1] - a.centroid[1],
                   b.centroid[2] - a.centroid[2]};
    const Vec3f ba{-ab[0], -ab[1], -ab[2]};
    // The centroid offset is measured along both normals, as one alone can hide a tilt. For an
    // offset of (10, 0, 0.02), a normal (0, 0, 1) gives 0.02, but one tilted 5 degrees towards x
    // gives about 0.89.
    const float d1 = std::fabs(dot3(ab, na));
    const float d2 = std::fabs(dot3(ba, nb));
    return threshold >= d1 && threshold >= d2;
}

std::vector<GrownRegion> reconcile_chunks(const PointCloud& cloud,
                                          const std::vector<RegionPlaneRecord>& global_regions,
                                          std::vector<std::uint64_t>& candidate_pairs,
                                          std::vector<std::int32_t>& labels, const MergeOptions& merge,
                                          float epsilon) {
    const auto n_regions = static_cast<std::uint32_t>(global_regions.size());
    DisjointSets sets(n_regions);

    if (merge.enabled) {
        std::sort(candidate_pairs.begin(), candidate_pairs.end());
        candidate_pairs.erase(std::unique(candidate_pairs.begin(), candidate_pairs.end()),
                              candidate_pairs.end());
        const float threshold = merge.distance_factor * epsilon;
        for (std::uint64_t pair : candidate_pairs) {
            // The first region id sits in the upper 32 bits and the second in the lower:
            // 0x0000000200000005 is the pair 2 and 5.
            const auto a = static_cast<std::uint32_t>(pair >> 32);
            const auto b = static_cast<std::uint32_t>(pair & 0xFFFFFFFFu);
            if (!regions_coplanar(global_regions[a], global_regions[b], merge.angle_deg, threshold)) {
                continue;
            }
            // Uniting is transitive: if 1 joins 2 and 2 joins 3, then 1 and 3 share a group even
            // if that pair would fail the test.
            sets.unite(a, b);
        }
    }
    // The swap gives the memory back before the point lists are built; clear() would keep the
    // capacity. The caller's vector is empty afterwards.
    std::vector<std::uint64_t>().swap(candidate_pairs);

    // Group ids in order of the smallest global id of each group.
    std::vector<std::uint32_t> group_of_root(n_regions, kNoIndex);
    std::vector<std::uint32_t> group(n_regions);
    std::uint32_t n_groups = 0;
    for (std::uint32_t i = 0; i < n_regions; ++i) {
        const std::uint32_t r = sets.find(i);
        // With four regions of which 1 and 3 were united, the groups come out as 0, 1, 2, 1.
        if (group_of_root[r] == kNoIndex) group_of_root[r] = n_groups++;
        group[i] = group_of_root[r];
    }

    std::vector<GrownRegion> merged(n_groups);
    for (std::size_t p = 0; p < labels.size(); ++p) {
        // Negative labels mark unassigned points and stay as they are.
        if (labels[p] < 0) continue;
        const std::uint32_t g = group[static_cast<std::uint32_t>(labels[p])];
        labels[p] = static_cast<std::int32_t>(g);
        merged[g].points.push_back(static_cast<std::uint32_t>(p));
    }
    for (GrownRegion& r : merged) fit_region_plane(r, cloud);
    return merged;
}

}  // namespace morva::tarnel
