// Tuning values of every growth operation, read once from the `params` dict.
#pragma once

#include <cstdint>

#include "frame/angles.hpp"

namespace morva::tarnel {

struct GrowerParams {
    // The angle is read in degrees and held in radians; this is its default in degrees.
    static constexpr float kDefaultAlphaDeg = 27.0f;

    float epsilon = 0.03f;
    float refit_multiplier = 2.0f;
    float epsilon_multiplier = 3.0f;
    float epsilon_multiplier_average = 1.5f;
    float search_radius_approx = 0.0f;
    std::uint32_t tau = 80;
    std::uint32_t first_refit = 4;
    float alpha_rad = degrees_to_radians(kDefaultAlphaDeg);
    // Read from `params` and clamped like the others, so a caller's value is checked,
    // but no computation uses it: it is accepted for callers that pass it, and any value
    // leaves every result as it is.
    float confidence = 0.99f;
    float max_dist_from_cent = 50.0f;
    bool oriented_normals = false;
    bool verbose = false;
    bool perform_cca = true;
    bool enable_seed_gating = true;
    std::uint32_t seed_min_neighbors = 10;
    float seed_planarity_min = 0.2f;
    float seed_scattering_max = 0.35f;
    std::uint32_t failrate_window = 64;
    float failrate_threshold = 0.9f;
};

// The ranges of the fields that have one. Floors replace every value not above them
// (NaN included); two-sided clamps leave NaN as it is, so the reader of `params` refuses
// NaN for those fields before clamping.
inline void clamp_grower_params(GrowerParams& p) {
    auto floor_at = [](float& v, float lo) {
        if (!(v > lo)) v = lo;
    };
    auto clamp_to = [](float& v, float lo, float hi) {
        if (v < lo) {
            v = lo;
        } else if (v > hi) {
            v = hi;
        }
    };
    floor_at(p.epsilon, 1e-6f);
    floor_at(p.epsilon_multiplier, 0.001f);
    if (p.tau < 3) p.tau = 3;
    clamp_to(p.confidence, 0.0001f, 0.999999f);
    floor_at(p.max_dist_from_cent, 0.001f);
    if (p.seed_min_neighbors < 3) p.seed_min_neighbors = 3;
    clamp_to(p.seed_planarity_min, 0.0f, 1.0f);
    clamp_to(p.seed_scattering_max, 0.0f, 1.0f);
    if (p.failrate_window < 8) p.failrate_window = 8;
    clamp_to(p.failrate_threshold, 0.5f, 0.999f);
}

}  // namespace morva::tarnel
