// Point store read by the KD-tree: coordinates and, where a module needs them, normals.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morva {

using Vec3f = std::array<float, 3>;

struct PointCloud {
    std::vector<Vec3f> coords;
    std::vector<Vec3f> normals;

    // nanoflann dataset adaptor interface
    std::size_t kdtree_get_point_count() const { return coords.size(); }
    float kdtree_get_pt(std::uint32_t idx, std::size_t dim) const { return coords[idx][dim]; }
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const { return false; }
};

}  // namespace morva
