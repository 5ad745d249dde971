// A second chance for points that no region took: whole connected groups join a
// neighbouring region whose plane they lie on, then single points, and finally (when
// asked, over the whole cloud) the rest become new clusters with fresh label ids.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/kdtree.hpp"
#include "frame/point_cloud.hpp"
#include "tarnel/chunk_grower.hpp"
#include "tarnel/grower_params.hpp"
#include "tarnel/point_index.hpp"

namespace morva::tarnel {

// `region_map` (per local index of `index`: region index or -1) and `unassigned` (local
// indices, disjoint from the mapped points) are updated in place; assigned points join
// their region's `points` (as cloud indices). `labels` (per cloud index) is written for
// every assigned point and by the new-cluster phase; it is null in a chunk's own call.
void reassign_leftovers(const PointCloud& cloud, const KDTree& tree, const LocalIndex& index,
                        std::vector<std::int32_t>& region_map, std::vector<std::uint32_t>& unassigned,
                        std::vector<GrownRegion>& regions, const GrowerParams& params,
                        std::int32_t* labels, bool new_cluster_ids);

}  // namespace morva::tarnel
