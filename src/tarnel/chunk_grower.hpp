// Planar regions among the members of one chunk: random seeds, gated, grown and kept
// when large and flat enough, until no member is left, too many attempts fail, or every
// remaining member has failed as a seed since points last left for good; then small
// leftover clusters and single leftovers join nearby regions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "frame/kdtree.hpp"
#include "frame/point_cloud.hpp"
#include "tarnel/failed_seeds.hpp"
#include "tarnel/grower_params.hpp"
#include "tarnel/point_index.hpp"
#include "tarnel/region_growth.hpp"
#include "tarnel/voxel_components.hpp"

namespace morva::tarnel {

// A region and its plane; `points` are cloud indices, each once.
struct GrownRegion {
    Vec3f centroid{0.0f, 0.0f, 0.0f};
    Vec3f normal{0.0f, 0.0f, 1.0f};
    std::vector<std::uint32_t> points;
};

struct ChunkGrowResult {
    std::vector<GrownRegion> regions;
    // Per member (local index): the index of its region in `regions`, or -1.
    std::vector<std::int32_t> point_region;
    // Members (local indices) in no region; seeds that failed the gate are not here.
    std::vector<std::uint32_t> leftover;
};

// Progress record published after every attempt and once at the end.
struct TarnelRuntime {
    std::uint32_t attempts = 0;
    std::uint32_t consecutive_failures = 0;
    float fail_rate = 0.0f;
    float fail_threshold = 0.0f;
    std::uint32_t remaining = 0;
    std::uint32_t regions = 0;
    bool done = false;
};

using RuntimeCallback = std::function<void(const TarnelRuntime&)>;

// Rolling failure rate over the last `window` attempts. The ring grows as attempts are
// pushed, so a window larger than the attempts a chunk makes costs only those attempts.
class FailWindow {
public:
    explicit FailWindow(std::uint32_t window) : window_(window) {}
    void push(std::uint8_t failed) {
        if (ring_.size() < window_) {
            if (ring_.size() == ring_.capacity()) {
                ring_.reserve(std::min<std::size_t>(window_, std::max<std::size_t>(64, 2 * ring_.size())));
            }
            ring_.push_back(failed);
            sum_ += failed;
        } else {
            sum_ = sum_ + failed - ring_[pos_];
            ring_[pos_] = failed;
            pos_ = (pos_ + 1) % ring_.size();
        }
    }
    bool full() const { return ring_.size() >= window_; }
    float rate() const {
        return ring_.empty() ? 0.0f : static_cast<float>(sum_) / static_cast<float>(ring_.size());
    }

private:
    std::size_t window_;
    std::vector<std::uint8_t> ring_;
    std::size_t sum_ = 0;
    std::size_t pos_ = 0;
};

// Switches of the attempt loop for the checks, which turn them off to compare with the
// plain loop; the defaults are what segmentation runs.
struct ChunkGrowOptions {
    // The loop ends once every remaining seed has failed since points last left the set
    // for good: every further attempt would fail too, changing nothing but the order the
    // set holds its points in.
    bool stop_when_all_failed = true;
    // Small leftover clusters and single leftovers join nearby regions after the loop.
    bool absorb_leftovers = true;
    // When set, called with the cloud index of every seed drawn, before its attempt.
    std::function<void(std::uint32_t)> on_seed;
};

// The growth of one chunk, which can be paused between two attempts and resumed, on any
// thread (one at a time): the chunk workers share the CPUs among more chunks than workers
// this way. `members` is the chunk's index space. Seeds are drawn with `generator`
// (segmentation gives each chunk one of its own, seeded from the random device), so the
// result does not depend on the pauses. Normals come from `chunk_normals` (one per member,
// by local index) when given, else from cloud.normals when it is filled, else they are
// estimated from the whole cloud (squared radius epsilon) as points are first needed.
// `on_runtime` may be empty. The cloud, tree, members, generator and normals must outlive
// the growth.
class ChunkGrowth {
public:
    ChunkGrowth(const PointCloud& cloud, const KDTree& tree, const LocalIndex& members,
                const GrowerParams& params, std::mt19937& generator, RuntimeCallback on_runtime,
                const Vec3f* chunk_normals, ChunkGrowOptions options = ChunkGrowOptions());

    // Makes attempts until the attempt loop ends (true) or, before an attempt, pause()
    // returns true (false: call again to go on).
    template <class Pause>
    bool run(Pause&& pause) {
        while (!ended_) {
            if (remaining_.empty()) {
                ended_ = true;
                break;
            }
            if (pause()) return false;
            ended_ = attempt();
        }
        return true;
    }

    // The last report and the leftover steps, once run() returned true; leaves the growth
    // empty.
    ChunkGrowResult finish();

private:
    // One attempt; true when the loop ends after it.
    bool attempt();

    const PointCloud& cloud_;
    const KDTree& tree_;
    const LocalIndex& members_;
    const GrowerParams params_;
    std::mt19937& generator_;
    const RuntimeCallback on_runtime_;
    const ChunkGrowOptions options_;
    const float tol_;
    ChunkGrowResult result_;
    IndexedSet remaining_;
    FailWindow window_;
    std::uint32_t attempts_ = 0;
    std::uint32_t consecutive_failures_ = 0;
    FailedSeeds failed_;
    const GrowthSource source_;
    RegionGrower grower_;
    std::vector<std::uint32_t> region_;
    RegionPlane plane_;
    Components comps_;
    std::vector<std::uint32_t> component_;
    bool ended_ = false;
};

// The whole growth of a chunk at once (ChunkGrowth, never paused).
ChunkGrowResult grow_regions_in_chunk(const PointCloud& cloud, const KDTree& tree,
                                      const LocalIndex& members, GrowerParams params,
                                      std::mt19937& generator, const RuntimeCallback& on_runtime,
                                      const Vec3f* chunk_normals,
                                      const ChunkGrowOptions& options = ChunkGrowOptions());

}  // namespace morva::tarnel
