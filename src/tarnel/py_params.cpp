/*
 * Turns Python option dicts into the plain structs that the native code runs on, so that no dict
 * has to be touched once the interpreter lock is released. Each reader starts from a
 * default-constructed struct, overwrites its fields with the keys found, and ends with a clamp.
 * Only the grower reader can also refuse a value, which it does by key name before clamping.
 */
#include "tarnel/py_params.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "frame/py/dict_readers.hpp"

namespace morva::tarnel {

namespace {

// A two-sided clamp keeps NaN, and every comparison with NaN is false: a NaN failure-rate
// threshold would never stop the attempt loop, and NaN gate bounds would silently refuse
// every seed. These keys are refused instead of guessed at.
void reject_nan(float value, const char* key) {
    // The key is part of the message because four keys share this check and the caller could not
    // otherwise tell which one was refused.
    if (std::isnan(value)) throw std::runtime_error(std::string(key) + " must not be NaN");
}

}  // namespace

GrowerParams parse_grower_params(py::handle d) {
    GrowerParams p;
    // Each field is its own fallback here, so a missing key keeps the struct's initial value and a
    // default needs changing only in the struct.
    p.epsilon = dict_get_float(d, "epsilon", p.epsilon);
    p.refit_multiplier = dict_get_float(d, "refit_multiplier", p.refit_multiplier);
    p.epsilon_multiplier = dict_get_float(d, "epsilon_multiplier", p.epsilon_multiplier);
    p.epsilon_multiplier_average = dict_get_float(d, "epsilon_multiplier_average", p.epsilon_multiplier_average);
    p.search_radius_approx = dict_get_float(d, "search_radius_approx", p.search_radius_approx);
    p.tau = dict_get_uint(d, "tau", p.tau);
    p.first_refit = dict_get_uint(d, "first_refit", p.first_refit);
    // The dict gives this angle in degrees and the struct keeps radians. The fallback is therefore
    // the constant in degrees: passing p.alpha_rad would convert it a second time.
    p.alpha_rad = degrees_to_radians(dict_get_float(d, "alpha_deg", GrowerParams::kDefaultAlphaDeg));
    p.confidence = dict_get_float(d, "confidence", p.confidence);
    p.max_dist_from_cent = dict_get_float(d, "max_dist_from_cent", p.max_dist_from_cent);
    p.oriented_normals = dict_get_bool(d, "oriented_normals", p.oriented_normals);
    p.verbose = dict_get_bool(d, "verbose", p.verbose);
    p.perform_cca = dict_get_bool(d, "perform_cca", p.perform_cca);
    p.enable_seed_gating = dict_get_bool(d, "enable_seed_gating", p.enable_seed_gating);
    p.seed_min_neighbors = dict_get_uint(d, "seed_min_neighbors", p.seed_min_neighbors);
    p.seed_planarity_min = dict_get_float(d, "seed_planarity_min", p.seed_planarity_min);
    p.seed_scattering_max = dict_get_float(d, "seed_scattering_max", p.seed_scattering_max);
    p.failrate_window = dict_get_uint(d, "failrate_window", p.failrate_window);
    p.failrate_threshold = dict_get_float(d, "failrate_threshold", p.failrate_threshold);
    reject_nan(p.confidence, "confidence");
    reject_nan(p.seed_planarity_min, "seed_planarity_min");
    reject_nan(p.seed_scattering_max, "seed_scattering_max");
    reject_nan(p.failrate_threshold, "failrate_threshold");
    clamp_grower_params(p);
    return p;
}

ChunkingOptions read_chunking_options(py::handle d) {
    ChunkingOptions o;
    o.enabled = dict_get_bool(d, "enabled", o.enabled);
    // Only the exact string "explicit" selects the explicit grid. Any other value, "Explicit"
    // included, gives the same result as "auto" and raises nothing here.
    o.explicit_grid = dict_get_string(d, "mode", "auto") == "explicit";
    o.target_points_per_chunk = dict_get_uint(d, "target_points_per_chunk", o.target_points_per_chunk);
    o.chunk_x = dict_get_uint(d, "chunk_x", o.chunk_x);
    o.chunk_y = dict_get_uint(d, "chunk_y", o.chunk_y);
    o.chunk_z = dict_get_uint(d, "chunk_z", o.chunk_z);
    o.overlap_factor = dict_get_float(d, "overlap_factor", o.overlap_factor);
    // The clamp comes last because it has to see the values from the dict, not the defaults.
    clamp_chunking_options(o);
    return o;
}

MergeOptions read_merge_options(py::handle d) {
    MergeOptions o;
    o.enabled = dict_get_bool(d, "enabled", o.enabled);
    o.angle_deg = dict_get_float(d, "angle_deg", o.angle_deg);
    o.distance_factor = dict_get_float(d, "distance_factor", o.distance_factor);
    clamp_merge_options(o);
    return o;
}

}  // namespace morva::tarnel
