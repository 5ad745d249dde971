/*
 * Exposes a grower that keeps its cloud between calls, so that many seeds can be tried after one
 * set-up. Construction loads the coordinates, reads the options, settles where the normals come
 * from and computes them if asked. Each grow call then works on the finished session, which it
 * takes as const.
 */
#include "tarnel/py_seeded_grower.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "frame/py/arrays.hpp"
#include "frame/py/bindings.hpp"
#include "frame/py/normal_mode.hpp"
#include "frame/py/without_gil.hpp"
#include "tarnel/py_params.hpp"
#include "tarnel/seeded_grower.hpp"

namespace morva::tarnel {

namespace {

std::unique_ptr<SeededGrowerSession> make_session(const FloatArray& coords, py::object normals,
                                                  const std::string& normal_mode,
                                                  const py::dict& params) {
    PointCloud cloud;
    load_indexable_coords(coords, cloud);
    const GrowerParams grower = parse_grower_params(params);
    // This has to come before the cloud is moved into the session: it takes both the row count and
    // the cloud itself.
    const NormalMode mode = resolve_normal_mode(normal_mode, normals, cloud.coords.size(), cloud);
    auto session = std::make_unique<SeededGrowerSession>(std::move(cloud), grower, mode.provided);
    if (mode.compute) without_gil([&] { session->compute_normals(); });
    return session;
}

py::tuple grow(const SeededGrowerSession& session, std::uint32_t seed_index) {
    // Checked while the lock is still held. An empty session refuses every index, 0 included.
    if (seed_index >= session.size()) throw std::runtime_error("seed_index out of range");
    const std::vector<std::uint32_t> region = without_gil([&] { return session.grow(seed_index); });
    // The region comes back as a C++ vector and is copied here, with the lock held again, because
    // creating a numpy array needs it.
    py::array_t<std::int32_t> indices(static_cast<py::ssize_t>(region.size()));
    std::int32_t* out = indices.mutable_data();
    for (std::size_t i = 0; i < region.size(); ++i) out[i] = static_cast<std::int32_t>(region[i]);
    py::dict info;
    info["seed_index"] = py::int_(seed_index);
    info["num_points"] = py::int_(region.size());
    // A refused seed raises nothing: it gives an empty index array, num_points 0 and accepted
    // False.
    info["accepted"] = py::bool_(!region.empty());
    return py::make_tuple(indices, info);
}

}  // namespace

void bind_seeded_grower(py::module_& m) {
    BoundClass<SeededGrowerSession>(m, "SeededGrower")
        .init(&make_session, py::arg("coords"), py::arg("normals") = py::none(),
              py::arg("normal_mode") = "compute", py::arg("params") = py::dict())
        .method("grow", &grow, py::arg("seed_index"));
}

}  // namespace morva::tarnel
