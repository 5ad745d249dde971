// The native part of segment_planar_regions, run with the interpreter lock released:
// chunking, the chunk workers (chunk_workers.hpp), label assembly, reconciliation and the
// global leftover reassignment, with the stage lines on standard output.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/kdtree.hpp"
#include "frame/point_cloud.hpp"
#include "tarnel/progress_state.hpp"
#include "tarnel/chunking.hpp"
#include "tarnel/grower_params.hpp"
#include "tarnel/reconcile.hpp"

namespace morva::tarnel {

struct SegmentationSettings {
    GrowerParams grower;
    ChunkingOptions chunking;
    MergeOptions merge;
    bool local_reassign = true;
    bool global_reassign = true;
    bool compute_normals = true;  // false: cloud.normals holds the caller's normals
};

struct SegmentationResult {
    std::vector<std::int32_t> labels;
    std::uint64_t num_chunks = 0;
    std::uint64_t num_regions_pre_merge = 0;
    std::uint64_t num_regions_post_merge = 0;
    std::uint64_t num_unassigned = 0;
};

// The Stage 1 line of the provided-normals modes (printed before the normals are checked).
void print_provided_normals_line();

// Stage 6, the last line of a call.
void print_done_line(double elapsed_seconds);

// Labels every point of `cloud`. `progress` may be null. If a chunk fails, the other
// chunks stop, every worker is joined and the first failure is rethrown.
SegmentationResult segment_cloud(const PointCloud& cloud, const KDTree& tree,
                                 const SegmentationSettings& settings, ProgressState* progress);

}  // namespace morva::tarnel
