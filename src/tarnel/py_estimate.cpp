/*
 * Copies the coordinates into a cloud, gives that cloud away to the estimator and turns the result
 * into a tuple of epsilon, tau, the angle in degrees and an info dict.
 */
#include "tarnel/py_estimate.hpp"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "frame/py/arrays.hpp"
#include "frame/py/bindings.hpp"
#include "tarnel/parameter_estimation.hpp"

namespace morva::tarnel {

namespace {

// Single-precision results reach Python as the doubles holding those values.
py::float_ single(float v) { return py::float_(static_cast<double>(v)); }

py::tuple estimate_parameters_impl(const FloatArray& coords, std::uint32_t sample_size, std::uint32_t seed) {
    PointCloud cloud;
    load_indexable_coords(coords, cloud);
    // Noted before the move below, after which the cloud's size can no longer be relied on.
    const bool empty = cloud.coords.empty();
    const ParameterEstimate est = estimate_parameters(std::move(cloud), sample_size, seed);

    py::dict info;
    // An empty cloud leaves epsilon, tau and the angle at their defaults. Its info has no "seed"
    // key, and its tau0 is an int where other clouds give a float.
    if (empty) {
        info["sample_size_used"] = py::int_(0);
        info["tau0"] = py::int_(0);
        info["base_spacing"] = py::float_(0.0);
        info["estimate_seconds"] = py::float_(0.0);
    } else {
        info["sample_size_used"] = py::int_(est.sample_size_used);
        info["tau0"] = single(est.tau0);
        info["base_spacing"] = single(est.base_spacing);
        info["estimate_seconds"] = py::float_(est.estimate_seconds);
        info["seed"] = py::int_(seed);
    }
    return py::make_tuple(single(est.epsilon), py::int_(est.tau), single(est.alpha_deg), info);
}

}  // namespace

void bind_estimate_parameters(py::module_& m) {
    def_function(m, "estimate_parameters", &estimate_parameters_impl, py::arg("coords"),
                 py::arg("sample_size") = 50000, py::arg("seed") = 0);
}

}  // namespace morva::tarnel
