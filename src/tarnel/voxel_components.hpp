// Connected groups of points by voxel adjacency (26-neighbourhood), without measuring
// point-to-point distances. Splits grown regions and groups leftover points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/point_cloud.hpp"
#include "tarnel/point_index.hpp"

namespace morva::tarnel {

// Components as one flat list: component c holds items[starts[c] .. starts[c+1]).
struct Components {
    std::vector<std::uint32_t> items;
    std::vector<std::uint32_t> starts;

    std::size_t count() const { return starts.empty() ? 0 : starts.size() - 1; }
    std::uint32_t size_of(std::size_t c) const { return starts[c + 1] - starts[c]; }
    const std::uint32_t* begin_of(std::size_t c) const { return items.data() + starts[c]; }
    const std::uint32_t* end_of(std::size_t c) const { return items.data() + starts[c + 1]; }
};

// Voxel edge used for distance value d (the constant 1.1547, in single precision).
inline float voxel_edge(float d) { return d * 1.1547f; }

// Splits `points` (local indices of `idx`) into the groups of points whose voxels of edge
// voxel_edge(d) touch, directly or through other occupied voxels. Every input point ends
// in exactly one component; none is empty. Cells are keyed by their coordinates, so
// distinct cells never share a key, however large the grid.
void voxel_connected_components(const PointCloud& cloud, const LocalIndex& idx,
                                const std::vector<std::uint32_t>& points, float d,
                                Components& out);

}  // namespace morva::tarnel
