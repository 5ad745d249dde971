// Growth parameters derived from a random sample of a cloud: the neighbourhood value
// epsilon from a ladder of radii around the typical point spacing, the minimum region
// size tau from the typical neighbour count, and the angle tolerance from both.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "frame/point_cloud.hpp"

namespace morva::tarnel {

struct ParameterEstimate {
    float epsilon = 0.03f;
    std::uint32_t tau = 80;
    float alpha_deg = 29.0f;
    std::uint32_t sample_size_used = 0;
    float tau0 = 0.0f;          // median neighbour count (at least 3)
    float base_spacing = 0.0f;  // median distance to the 8th nearest point (0.05 if none)
    double estimate_seconds = 0.0;
};

// Shuffles v in place with draws below R from `gen` by the downscaling rule. Below 65536
// entries the positions are taken two at a time from one draw below s * (s + 1); from
// 65536 on, one at a time.
void shuffle_indices(std::vector<std::uint32_t>& v, std::mt19937& gen);

// Deterministic for a given cloud (coordinates in the caller's row order), sample_size
// and seed. An empty cloud gives the fixed defaults (0.03, 80, 29) with
// sample_size_used 0.
ParameterEstimate estimate_parameters(PointCloud cloud, std::uint32_t sample_size, std::uint32_t seed);

}  // namespace morva::tarnel
