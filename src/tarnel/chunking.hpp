// Overlapping spatial chunks: a regular grid over the padded bounding box; every point
// has one home cell and is a member of every cell its margin box reaches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/point_cloud.hpp"

namespace morva::tarnel {

struct ChunkingOptions {
    bool enabled = true;
    bool explicit_grid = false;  // mode "explicit"; any other mode text is the automatic grid
    std::uint32_t target_points_per_chunk = 250000;
    std::uint32_t chunk_x = 1;
    std::uint32_t chunk_y = 1;
    std::uint32_t chunk_z = 1;
    float overlap_factor = 3.0f;
};

inline void clamp_chunking_options(ChunkingOptions& o) {
    if (o.target_points_per_chunk == 0) o.target_points_per_chunk = 1;
    if (o.chunk_x == 0) o.chunk_x = 1;
    if (o.chunk_y == 0) o.chunk_y = 1;
    if (o.chunk_z == 0) o.chunk_z = 1;
    if (!(o.overlap_factor > 2.5f)) o.overlap_factor = 2.5f;
}

// Grid cell of a chunk. Chunks are ordered by (cx * ny + cy) * nz + cz, which is the
// lexicographic order of (cx, cy, cz); comparing the coordinates themselves keeps one
// key per cell however many cells the grid has (no wrap-around of a flat id).
struct ChunkCell {
    std::uint32_t x = 0, y = 0, z = 0;
    friend bool operator==(const ChunkCell& a, const ChunkCell& b) {
        return a.x == b.x && a.y == b.y && a.z == b.z;
    }
    friend bool operator<(const ChunkCell& a, const ChunkCell& b) {
        if (a.x != b.x) return a.x < b.x;
        if (a.y != b.y) return a.y < b.y;
        return a.z < b.z;
    }
};

struct SpatialChunk {
    ChunkCell cell;
    std::vector<std::uint32_t> home_points;  // ascending
    std::vector<std::uint32_t> members;      // ascending, each once
};

struct GridCounts {
    std::uint32_t nx = 1, ny = 1, nz = 1;
};

// Grid counts for the options and the padded extents (ex, ey, ez) of n points.
GridCounts chunk_grid_counts(const ChunkingOptions& options, std::size_t n, float ex, float ey,
                             float ez);

// The chunks of the cloud, sorted by cell (ascending flat cell id); empty for an empty cloud.
std::vector<SpatialChunk> build_spatial_chunks(const PointCloud& cloud, const ChunkingOptions& options,
                                               float epsilon);

}  // namespace morva::tarnel
