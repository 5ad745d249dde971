// The reference normal of the checks: point i's own radius search (squared radius
// `epsilon`, strict), its hits handed to the frame's normal of neighbours.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/kdtree.hpp"
#include "frame/normals.hpp"

namespace native_check {

inline morva::Vec3f searched_normal(const morva::PointCloud& cloud, const morva::KDTree& tree,
                                    float epsilon, std::uint32_t i) {
    morva::RadiusHits hits;
    morva::radius_search(tree, cloud.coords[i].data(), epsilon, hits);
    std::vector<std::uint32_t> neighbours;
    for (const auto& hit : hits) neighbours.push_back(hit.first);
    return morva::normal_of_neighbours(cloud, cloud.coords[i], neighbours.data(), neighbours.size());
}

}  // namespace native_check
