/*
 * Joins touching labelled regions that lie in nearly the same plane and renumbers the result.
 * Distinct labels become dense region indices, shared by the geometry, the disjoint sets and the
 * output numbering. Contact counts per label pair feed the pair tests, and a passing pair unites
 * two sets; joins chain, so two regions can end up together without passing against each other.
 * Cancellation is polled between stages and while counting contacts; a cancelled run returns with
 * the input labels unchanged.
 */
#include "velmask/planar_merge.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "frame/angles.hpp"
#include "frame/disjoint_sets.hpp"
#include "velmask/contact_counts.hpp"
#include "velmask/label_map.hpp"
#include "velmask/region_geometry.hpp"

namespace morva::velmask {

namespace {

// Records the cancellation in the result as well, so the caller only has to return it. Without a
// progress object a run cannot be cancelled.
bool cancel_seen(const VelmaskProgressState* progress, MergeResult& result) {
    if (progress == nullptr || !progress->cancelled()) return false;
    result.cancelled = true;
    return true;
}

// The six tests of a touching pair, in order; true when the pair may be joined.
bool pair_passes(std::int32_t count, const RegionGeometry& a, const RegionGeometry& b,
                 const MergeParams& params) {
    // Each touching point pair adds 2 to the count, so a minimum of 10 is met by 5 touching pairs.
    if (count < params.min_contact_points) return false;
    if (!a.valid || !b.valid) return false;
    if (a.point_count < params.min_region_size || b.point_count < params.min_region_size) {
        return false;
    }
    // Written as "threshold > planarity" so that a NaN threshold fails no pair.
    if (params.planarity_threshold > a.planarity || params.planarity_threshold > b.planarity) {
        return false;
    }
    const float d = a.normal[0] * b.normal[0] + a.normal[1] * b.normal[1] + a.normal[2] * b.normal[2];
    // Normals pointing opposite ways count as parallel: a dot product of -1 gives an angle of 0.
    float c = std::fabs(d);
    // Rounding can push the value past 1, where acos would return NaN.
    if (!(c < 1.0f)) c = 1.0f;  // also a NaN dot product
    const float angle = radians_to_degrees(std::acos(c));
    if (angle > params.normal_angle_deg) return false;
    const float da = std::fabs((b.centroid[0] - a.centroid[0]) * a.normal[0] +
                               (b.centroid[1] - a.centroid[1]) * a.normal[1] +
                               (b.centroid[2] - a.centroid[2]) * a.normal[2]);
    // The offset is measured against both planes because one alone can miss a gap. With centroids
    // 10 apart along x, normal (0, 0, 1) gives 0 while (0.1, 0, 0.995) gives 1.
    const float db = std::fabs((a.centroid[0] - b.centroid[0]) * b.normal[0] +
                               (a.centroid[1] - b.centroid[1]) * b.normal[1] +
                               (a.centroid[2] - b.centroid[2]) * b.normal[2]);
    return da <= params.plane_distance_threshold && db <= params.plane_distance_threshold;
}

}  // namespace

MergeResult run_planar_merge(const std::vector<Vec3f>& points,
                             const std::vector<std::int32_t>& labels, const MergeParams& params,
                             VelmaskProgressState* progress) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t n = points.size();
    if (labels.size() != n) throw std::runtime_error("labels length does not match point count");

    MergeResult result;
    result.labels = labels;
    result.num_points = static_cast<std::uint32_t>(n);

    if (progress != nullptr) {
        progress->reset(4);
        progress->set_stage("Computing region geometry...", 0);
    }

    // Distinct non-negative labels, ascending; a label's position is its region index.
    std::vector<std::int32_t> region_labels;
    {
        LabelMap seen(64);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t label = labels[i];
            if (label < 0) continue;
            // A mark of 0 means the label was just inserted, so it is listed once however many
            // points carry it.
            std::int32_t& mark = seen.get_or_insert(static_cast<std::uint64_t>(label), 0);
            if (mark == 0) {
                mark = 1;
                region_labels.push_back(label);
            }
        }
    }
    std::sort(region_labels.begin(), region_labels.end());
    const std::size_t regions = region_labels.size();
    result.num_input_regions = static_cast<std::uint32_t>(regions);

    LabelMap label_to_index(regions);
    for (std::size_t r = 0; r < regions; ++r) {
        label_to_index.get_or_insert(static_cast<std::uint64_t>(region_labels[r]),
                                     static_cast<std::int32_t>(r));
    }
    // The lookup result is dereferenced unchecked, so pass only non-negative labels taken from the
    // input array.
    auto region_of = [&label_to_index](std::int32_t label) {
        return *label_to_index.find(static_cast<std::uint64_t>(label));
    };

    const std::vector<RegionGeometry> geometry =
        compute_region_geometry(points, labels, region_labels, label_to_index);
    // This only fills the statistic; pair_passes repeats the tests. They differ for a NaN
    // threshold, which counts no region here but rejects no pair there.
    for (const RegionGeometry& g : geometry) {
        if (g.valid && g.point_count >= params.min_region_size &&
            g.planarity >= params.planarity_threshold) {
            ++result.num_planar_regions;
        }
    }

    if (cancel_seen(progress, result)) return result;
    if (progress != nullptr) progress->set_stage("Building adjacency graph...", 1);

    LabelMap contact_counts(1024);
    // A false return means cancellation, and the partial counts are dropped.
    if (!count_contacts(points, labels, params.neighbor_radius, progress, contact_counts)) {
        result.cancelled = true;
        return result;
    }
    // Counts touching label pairs before any test of size or shape.
    result.num_adjacency_pairs = static_cast<std::uint32_t>(contact_counts.size());

    if (cancel_seen(progress, result)) return result;
    if (progress != nullptr) progress->set_stage("Merging compatible planar regions...", 2);

    DisjointSets sets(static_cast<std::uint32_t>(regions));

    std::uint32_t candidates = 0;
    // Entries come in slot order, which does not affect the outcome: the final groups are the same
    // for any order of unions, and output labels do not depend on which region becomes the root.
    contact_counts.for_each([&](std::uint64_t key, std::int32_t count) {
        // Undoes pack_label_pair: for labels 3 and 7 the high half holds 3 and the low half 7.
        const std::int32_t ia = region_of(static_cast<std::int32_t>(key >> 32));
        const std::int32_t ib = region_of(static_cast<std::int32_t>(key & 0xffffffffu));
        if (!pair_passes(count, geometry[static_cast<std::size_t>(ia)],
                         geometry[static_cast<std::size_t>(ib)], params)) {
            return;
        }
        sets.unite(static_cast<std::uint32_t>(ia), static_cast<std::uint32_t>(ib));
        // Pairs already joined through others count too: three regions that all pass against each
        // other give 3 candidates but need only 2 unions.
        ++candidates;
    });
    result.num_merge_candidates = candidates;

    if (cancel_seen(progress, result)) return result;
    if (progress != nullptr) progress->set_stage("Writing merged labels...", 3);

    // Output labels by first appearance of each group in point order.
    std::vector<std::int32_t> root_to_output(regions, -1);
    std::int32_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t label = labels[i];
        if (label < 0) {
            // Any negative input label, such as -7, comes out as -1.
            result.labels[i] = -1;
            continue;
        }
        const std::uint32_t root = sets.find(static_cast<std::uint32_t>(region_of(label)));
        std::int32_t& out = root_to_output[static_cast<std::size_t>(root)];
        // If 5 and 2 were joined, input labels 5, 9, -1, 2 become 0, 1, -1, 0.
        if (out < 0) out = next++;
        result.labels[i] = out;
    }
    result.num_output_regions = static_cast<std::uint32_t>(next);

    // Only a completed run reaches this point, so the time is not recorded on cancellation.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    result.elapsed_seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
    if (progress != nullptr) progress->set_stage("Done", 4);
    return result;
}

}  // namespace morva::velmask
