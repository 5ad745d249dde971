// Conservative pre-filter of the contact search: marks the points that may have a point
// of another label within the search radius. Points left unmarked provably have none,
// so neither searching from them nor finding them changes any contact count.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/point_cloud.hpp"
#include "velmask/contact_grid.hpp"

namespace morva::velmask {

// Edge of the filter's cells for a search radius: a hit is strictly closer than the
// radius up to the rounding of the float squared distance (a few units in the last
// place), so with cells a little wider every hit of a point lies in its own cell or one
// of the 26 around it.
double contact_cell_size(float radius);

// One flag per point (1: may touch another label). `coords` and `labels` are labelled
// points in the Morton order of `grid`, so that the points of one cell are adjacent.
// Unless the grid kept its requested cell size (contact_cell_size), every point is
// marked.
std::vector<std::uint8_t> mark_contact_candidates(const std::vector<Vec3f>& coords,
                                                  const std::vector<std::int32_t>& labels,
                                                  const ContactGrid& grid);

}  // namespace morva::velmask
