// Sequential RANSAC plane extraction: records, the progress report and the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "frame/kdtree.hpp"
#include "frame/point_cloud.hpp"

namespace morva::quorrin {

struct RansacParams {
    float epsilon = 0.03f;                  // inlier distance tolerance
    std::uint32_t min_points = 100;         // smallest plane and smallest active set searched
    float normal_threshold_deg = 25.0f;     // largest plane/point normal angle, sign ignored
    float cluster_epsilon = -1.0f;          // connectivity value; <= 0 selects epsilon
    float probability = 0.01f;              // accepted failure probability of the sampling
    std::uint32_t max_iterations_per_plane = 5000;
    std::uint32_t seed = 0;
};

struct PlaneRecord {
    Vec3f centroid{0.0f, 0.0f, 0.0f};
    Vec3f normal{0.0f, 0.0f, 1.0f};
    float d = 0.0f;                         // normal . p + d = 0 on the plane
    std::vector<std::uint32_t> indices;     // the plane's cluster, in search order
};

struct RansacResult {
    std::vector<std::int32_t> labels;       // -1, or the id of the point's plane
    std::vector<PlaneRecord> planes;        // id i at position i
    bool cancelled = false;
};

// One progress report of the engine.
struct QuorrinRuntime {
    std::string stage;
    std::size_t planes_found = 0;
    std::size_t active_points_remaining = 0;
    std::size_t current_best_support = 0;
    std::size_t points_assigned = 0;
    bool finished = false;
};

// Answers true to go on, false to stop the extraction. May be empty.
using ProgressFn = std::function<bool(const QuorrinRuntime&)>;

// Answers true when the caller wants the extraction to stop, without a report. May be
// empty.
using StopFn = std::function<bool()>;

// Builds a report and hands it to `progress`; true without building anything when the
// callable is empty.
bool notify_progress(const ProgressFn& progress, const RansacResult& result,
                     std::size_t active_count, std::size_t points_assigned,
                     const std::string& message, std::size_t best_support, bool finished);

// Adaptive sample count after a new best of `best` inliers among `active` points.
std::uint32_t needed_iterations(std::size_t best, std::size_t active, float probability,
                                std::uint32_t max_iterations);

// Iterations between two calls of the stop callable within one plane's search. Reports
// follow only usable samples, so a run of degenerate ones (identical or collinear points)
// would otherwise never see a cancel; a few hundred void samples take microseconds.
inline constexpr std::uint32_t kStopPollIterations = 256;

// The engine. `cloud` holds one coordinate and one normal per point; `tree` indexes all
// of them. Runs on the calling thread; deterministic for a given seed. Besides every
// report answered false, `stop_requested` answering true (asked every
// kStopPollIterations iterations) ends the run as cancelled.
RansacResult extract_planes(const PointCloud& cloud, const KDTree& tree,
                            const RansacParams& params, const ProgressFn& progress,
                            const StopFn& stop_requested = {});

}  // namespace morva::quorrin
