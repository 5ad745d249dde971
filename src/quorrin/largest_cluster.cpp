#include "quorrin/largest_cluster.hpp"

namespace morva::quorrin {

namespace {
constexpr std::uint8_t kNotCandidate = 0;
constexpr std::uint8_t kCandidate = 1;
constexpr std::uint8_t kVisited = 2;
}  // namespace

std::vector<std::uint32_t> largest_cluster(const PointCloud& cloud, const KDTree& tree,
                                           const std::uint32_t* candidates, std::size_t count,
                                           float r, ClusterScratch& scratch) {
    if (count == 0) return {};
    std::vector<std::uint8_t>& mark = scratch.mark;
    if (mark.size() < cloud.coords.size()) mark.resize(cloud.coords.size(), kNotCandidate);
    for (std::size_t k = 0; k < count; ++k) mark[candidates[k]] = kCandidate;

    // Each candidate is queued once, and a component is finished before the next one
    // starts, so one buffer serves as the queue of every component: a component is the
    // range [start, filled) and its queue head walks through it.
    std::vector<std::uint32_t>& order = scratch.order;
    order.resize(count);
    std::size_t filled = 0;
    std::size_t best_start = 0;
    std::size_t best_size = 0;

    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t c = candidates[k];
        if (mark[c] == kVisited) continue;
        const std::size_t start = filled;
        mark[c] = kVisited;
        order[filled++] = c;
        for (std::size_t head = start; head < filled; ++head) {
            // Once every candidate is queued no search can add anything.
            if (filled == count) break;
            const std::uint32_t q = order[head];
            radius_visit(tree, cloud.coords[q].data(), r, [&](std::uint32_t j, float) {
                if (mark[j] == kCandidate) {
                    mark[j] = kVisited;
                    order[filled++] = j;
                }
            });
        }
        if (filled - start > best_size) {
            best_start = start;
            best_size = filled - start;
        }
    }

    for (std::size_t k = 0; k < count; ++k) mark[candidates[k]] = kNotCandidate;
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(best_start);
    return std::vector<std::uint32_t>(first, first + static_cast<std::ptrdiff_t>(best_size));
}

}  // namespace morva::quorrin
