// The chunk workers of segment_planar_regions: at most as many threads as the CPUs the
// process may use (the calling thread is one of them) take the chunks in chunk order and
// grow each one, with its leftover reassignment, taking turns among the chunks under way
// when there are more of them than workers.
#pragma once

#include <cstddef>
#include <vector>

#include "frame/kdtree.hpp"
#include "frame/point_cloud.hpp"
#include "tarnel/chunk_grower.hpp"
#include "tarnel/chunking.hpp"
#include "tarnel/progress_state.hpp"
#include "tarnel/segmentation.hpp"

namespace morva::tarnel {

// Grows every chunk with at most one worker per allowed CPU, the calling thread included,
// and returns one result per chunk. The first exception of any chunk
// stops the others (no chunk starts after it, and running ones end at their next
// attempt) and is rethrown once every worker has ended. A worker thread that the system
// refuses to start is done without; a worker that finds no memory for its thread state
// abandons the call at once (std::bad_alloc).
std::vector<ChunkGrowResult> grow_chunks(const PointCloud& cloud, const KDTree& tree,
                                         const SegmentationSettings& settings,
                                         const std::vector<SpatialChunk>& chunks,
                                         ProgressState* progress);

}  // namespace morva::tarnel
