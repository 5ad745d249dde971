// Reading the option dicts of tarnel (with the interpreter lock held).
#pragma once

#include <pybind11/pybind11.h>

#include "tarnel/chunking.hpp"
#include "tarnel/grower_params.hpp"
#include "tarnel/reconcile.hpp"

namespace morva::tarnel {

namespace py = pybind11;

// The nineteen grower keys of `params`, with defaults and clamps. A NaN in one of the
// keys with a two-sided range (confidence, seed_planarity_min, seed_scattering_max,
// failrate_threshold) raises RuntimeError "<key> must not be NaN" once all keys are read.
GrowerParams parse_grower_params(py::handle params);

ChunkingOptions read_chunking_options(py::handle chunking);

MergeOptions read_merge_options(py::handle merge);

}  // namespace morva::tarnel
