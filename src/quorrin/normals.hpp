// Per-point unit normals for segment_planes in normal mode "compute".
#pragma once

#include "frame/kdtree.hpp"
#include "frame/point_cloud.hpp"

namespace morva::quorrin {

// Sizes cloud.normals to the point count (new rows (0,0,1)) and sets each row to the
// unit smallest-eigenvalue eigenvector of the scatter of the point's radius neighbours
// about the point itself (`epsilon` is the tree's squared radius). A row keeps (0,0,1)
// with fewer than 3 neighbours (the point included), when the eigen solver fails, or
// when the eigenvector is shorter than 1e-8. Signs are not oriented.
void estimate_normals(PointCloud& cloud, const KDTree& tree, float epsilon);

}  // namespace morva::quorrin
