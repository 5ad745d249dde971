// Planar regions among the members of one chunk: random seeds, gated, grown and kept
// when large and flat enough, until no member is left, too many attempts fail, or every
// remaining member has failed as a seed since points last left for good; then small
// leftover clusters and single leftovers join nearby regions.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "frame/kdtree.hpp"
#include "frame/point_cloud.hpp"
#include "tarnel/grower_params.hpp"
#include "tarnel/point_index.hpp"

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
    // When given and set, the chunk ends before its next attempt, with no last report and
    // no leftover steps: another chunk of the call failed, and this one's result is of no
    // use any more.
    const std::atomic<bool>* stop = nullptr;
};

// `members` is the chunk's index space. Seeds are drawn with `generator` (segmentation
// gives each chunk worker one of its own, seeded from the random device). Normals come
// from `chunk_normals` (one per member, by local index) when given, else from
// cloud.normals when it is filled, else they are estimated from the whole cloud (squared
// radius epsilon) as points are first needed. `on_runtime` may be empty.
ChunkGrowResult grow_regions_in_chunk(const PointCloud& cloud, const KDTree& tree,
                                      const LocalIndex& members, GrowerParams params,
                                      std::mt19937& generator, const RuntimeCallback& on_runtime,
                                      const Vec3f* chunk_normals,
                                      const ChunkGrowOptions& options = ChunkGrowOptions());

}  // namespace morva::tarnel
