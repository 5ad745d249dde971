/*
 * Segments a whole cloud by growing regions chunk by chunk and combining the results into one
 * label per point, with -1 for none. Region numbers local to a chunk become global ids by adding
 * the number of regions from earlier chunks. A point's home chunk alone sets its label, but a
 * point grown in several chunks also yields candidate pairs of regions to merge. Reconciliation
 * then rewrites the labels to merged ids, and the optional last pass works on points still
 * unlabelled, so the stages depend on this order.
 */
#include "tarnel/segmentation.hpp"

#include <algorithm>
#include <iostream>

#include "frame/geometry.hpp"
#include "tarnel/chunk_workers.hpp"
#include "tarnel/leftovers.hpp"
#include "tarnel/point_index.hpp"

namespace morva::tarnel {

namespace {

// Candidate pairs (a << 32 | b, a < b) of regions that share a point.
void pairs_of_shared_points(std::vector<std::uint64_t>& extra, const std::vector<std::int32_t>& first_id,
                            std::vector<std::uint64_t>& pairs) {
    // The point sits in the high 32 bits, so sorting brings all entries of one point together.
    std::sort(extra.begin(), extra.end());
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < extra.size();) {
        const std::uint64_t point = extra[i] >> 32;
        ids.clear();
        // The first region of a point is kept in first_id and not in extra. Point 7 with first id
        // 2 and extra ids 9 and 5 gives the pairs (2,5), (2,9) and (5,9).
        ids.push_back(static_cast<std::uint32_t>(first_id[point]));
        for (; i < extra.size() && (extra[i] >> 32) == point; ++i) {
            ids.push_back(static_cast<std::uint32_t>(extra[i] & 0xFFFFFFFFu));
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (std::size_t a = 0; a < ids.size(); ++a) {
            for (std::size_t b = a + 1; b < ids.size(); ++b) {
                // Sorted unique ids guarantee a < b. Two regions sharing many points are pushed
                // once for each of them; repeats are not removed here.
                pairs.push_back(static_cast<std::uint64_t>(ids[a]) << 32 | ids[b]);
            }
        }
    }
}

}  // namespace

// segment_cloud() prints a stage 1 line only when normals are to be computed, so with provided
// normals the caller prints this one.
void print_provided_normals_line() {
    std::cout << "[tarnel] Stage 1/6: using provided normals..." << '\n' << std::flush;
}

void print_done_line(double elapsed_seconds) {
    std::cout << "[tarnel] Stage 6/6: done in " << elapsed_seconds << "s" << '\n' << std::flush;
}

SegmentationResult segment_cloud(const PointCloud& cloud, const KDTree& tree,
                                 const SegmentationSettings& settings, ProgressState* progress) {
    const std::size_t n_points = cloud.coords.size();
    SegmentationResult out;
    out.labels.assign(n_points, -1);
    std::vector<std::int32_t>& labels = out.labels;

    if (settings.compute_normals) {
        std::cout << "[tarnel] Stage 1/6: normals will be computed inside chunk workers..." << '\n'
                  << std::flush;
    }
    std::vector<SpatialChunk> chunks = build_spatial_chunks(cloud, settings.chunking, settings.grower.epsilon);
    std::cout << "[tarnel] Stage 2/6: chunking prepared with " << chunks.size() << " chunk(s)";
    if (!settings.chunking.enabled) std::cout << " (chunking disabled)";
    std::cout << '\n' << std::flush;
    // Without chunks, one chunk holds every point as both home point and member. Filling both
    // lists in ascending order is what the label assembly below relies on.
    if (chunks.empty()) {
        chunks.emplace_back();
        for (std::size_t i = 0; i < n_points; ++i) {
            chunks.back().home_points.push_back(static_cast<std::uint32_t>(i));
            chunks.back().members.push_back(static_cast<std::uint32_t>(i));
        }
    }
    const std::size_t n = chunks.size();
    out.num_chunks = n;

    if (progress) {
        // One unit per chunk plus four for the remaining steps, so 8 chunks make a total of 12.
        progress->reset(static_cast<std::int64_t>(n) + 4);
        progress->size_chunks(n, 0.9);
    }

    std::vector<ChunkGrowResult> results = grow_chunks(cloud, tree, settings, chunks, progress);

    // Label assembly: global ids chunk after chunk; the home chunk decides each label.
    std::vector<RegionPlaneRecord> global_regions;
    // Holds the first region seen for each point, so extra needs entries only for points grown
    // more than once.
    std::vector<std::int32_t> first_id(n_points, -1);
    std::vector<std::uint64_t> extra;
    for (std::size_t j = 0; j < n; ++j) {
        ChunkGrowResult& r = results[j];
        const std::vector<std::uint32_t>& members = chunks[j].members;
        // Taken before this chunk's regions are appended: after a chunk with 3 regions, local
        // region 0 of the next becomes id 3. The id is therefore also the position in
        // global_regions.
        const auto base = static_cast<std::int32_t>(global_regions.size());
        for (const GrownRegion& reg : r.regions) global_regions.push_back({reg.centroid, reg.normal});
        out.num_regions_pre_merge += r.regions.size();
        for (std::size_t l = 0; l < members.size(); ++l) {
            if (r.point_region[l] < 0) continue;
            const std::uint32_t g = members[l];
            const std::int32_t gid = base + r.point_region[l];
            if (first_id[g] < 0) {
                first_id[g] = gid;
            } else {
                extra.push_back(static_cast<std::uint64_t>(g) << 32 | static_cast<std::uint32_t>(gid));
            }
        }
        std::size_t l = 0;
        for (std::uint32_t h : chunks[j].home_points) {
            while (l < members.size() && members[l] < h) ++l;  // both ascending
            const bool grown = l < members.size() && members[l] == h && r.point_region[l] >= 0;
            // A home point left out by its own chunk stays -1 even if a neighbouring chunk grew
            // it; that growth still counts for the pairs.
            labels[h] = grown ? base + r.point_region[l] : -1;
        }
        // Frees each chunk's result once it is read, while the global arrays are still growing.
        r = ChunkGrowResult();
    }
    std::vector<ChunkGrowResult>().swap(results);
    std::vector<std::uint64_t> pairs;
    pairs_of_shared_points(extra, first_id, pairs);
    std::vector<std::uint64_t>().swap(extra);
    std::vector<std::int32_t>().swap(first_id);
    if (progress) progress->add_done(1);

    // Stage 4: reconciliation.
    std::cout << "[tarnel] Stage 4/6: reconciliation " << (settings.merge.enabled ? "enabled" : "disabled")
              << '\n'
              << std::flush;
    // Changes labels in place from global ids to merged group ids, so anything reading labels as
    // global ids must come before it.
    std::vector<GrownRegion> merged =
        reconcile_chunks(cloud, global_regions, pairs, labels, settings.merge, settings.grower.epsilon);
    out.num_regions_post_merge = merged.size();
    if (progress) progress->add_done(1);

    // Stage 5: global leftover reassignment.
    std::cout << "[tarnel] Stage 5/6: global leftover reassignment "
              << (settings.global_reassign ? "enabled" : "disabled") << '\n'
              << std::flush;
    if (settings.global_reassign) {
        // Copied after reconciliation, so it carries merged ids.
        std::vector<std::int32_t> region_map(labels);
        std::vector<std::uint32_t> unassigned;
        for (std::size_t p = 0; p < n_points; ++p) {
            if (labels[p] < 0) unassigned.push_back(static_cast<std::uint32_t>(p));
        }
        // Under the identity index local and cloud indices coincide, so the points in unassigned
        // can be passed as they are.
        const LocalIndex everything = LocalIndex::identity(static_cast<std::uint32_t>(n_points));
        reassign_leftovers(cloud, tree, everything, region_map, unassigned, merged, settings.grower,
                           labels.data(), true);
    }
    if (progress) {
        progress->add_done(1);
        // Sets the count to the full total, whatever the single steps added up to.
        progress->set_done(static_cast<std::int64_t>(n) + 4);
    }
    // Counted last, so points labelled by the reassignment are not included.
    out.num_unassigned = static_cast<std::uint64_t>(std::count_if(
        labels.begin(), labels.end(), [](std::int32_t v) { return v < 0; }));
    return out;
}

}  // namespace morva::tarnel
