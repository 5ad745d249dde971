#include "features/radius_search.hpp"

namespace morva::features {

std::vector<std::uint32_t> voxel_radius_search(float radius, float qx, float qy, float qz,
                                               float voxel_size, const VoxelHashIndex& index,
                                               const float* points) {
    std::vector<std::uint32_t> found;
    std::vector<const VoxelCell*> scratch;
    voxel_radius_visit(radius, qx, qy, qz, voxel_size, index, points, scratch,
                       [&](std::uint32_t j, float, float, float) { found.push_back(j); });
    return found;
}

}  // namespace morva::features
