// Per-point eigen features: eigenvalues and smallest-eigenvalue eigenvector of the scatter
// of each point's radius neighbourhood about the point itself.
#pragma once

#include <cstddef>
#include <limits>

#include "features/progress_state.hpp"
#include "features/voxel_index.hpp"

namespace morva::features {

// Value written to every output component of a row skipped after a cancel request.
inline constexpr float kSkippedRowValue = std::numeric_limits<float>::quiet_NaN();

// For every row i of `points` (n rows of x, y, z): values[i] = the eigenvalues of
// S = sum over the neighbours j of (p_j - p_i)(p_j - p_i)^T, ascending, and normals[i] =
// the unit eigenvector of the smallest one (SelfAdjointEigenSolver, status not consulted).
// Neighbours are those of voxel_radius_search with `radius` and `voxel_size`, and their
// products are added into float sums in that search order. Runs as an OpenMP loop with a
// static split of the rows taken cell by cell (for locality; each row's result does not
// depend on it), on the default team size cut to the threads the system can start now and
// to the threads there is working memory for. With a progress object: reset to 0 of n
// first, `done` counts finished rows, and rows met after a cancel request are filled with
// kSkippedRowValue. Every index stored in `index` must be a row of `points`. Nothing
// inside the team throws; throws std::bad_alloc when memory runs out, also when a row
// that a team thread could not finish fails on the calling thread.
void compute_pcd_features_native(const float* points, std::size_t n, const VoxelHashIndex& index,
                                 float radius, float voxel_size, ProgressState* progress,
                                 float* values, float* normals);

}  // namespace morva::features
