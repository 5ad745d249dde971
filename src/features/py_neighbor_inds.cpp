/*
 * Answers a radius query for a single point from Python. The arguments are checked and the query's
 * coordinates copied out under the interpreter lock, the search runs without it, and the indices
 * found are then copied into a new NumPy array.
 */
#include "features/py_neighbor_inds.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <pybind11/numpy.h>

#include "features/py_voxel_hash.hpp"
#include "features/radius_search.hpp"
#include "frame/py/arrays.hpp"
#include "frame/py/bindings.hpp"
#include "frame/py/without_gil.hpp"

namespace morva::features {

namespace {

py::array_t<std::uint32_t> get_neighbor_inds_radius_impl(float radius, const FloatArray& query,
                                                         float voxel_size,
                                                         const VoxelHashIndex* voxel_hash_arg,
                                                         const FloatArray& positive_coords) {
    const VoxelHashIndex& voxel_hash = require_hash(voxel_hash_arg);
    const py::buffer_info q = query.request();
    // A (3,1) or (2,3) array is refused; both accepted shapes hold exactly three floats, which the
    // reads below rely on.
    const bool ok = (q.ndim == 1 && q.shape[0] == 3) ||
                    (q.ndim == 2 && q.shape[0] == 1 && q.shape[1] == 3);
    if (!ok) throw std::runtime_error("query must be a (3,) or (1,3) float array");
    const float* qp = static_cast<const float*>(q.ptr);
    const float qx = qp[0], qy = qp[1], qz = qp[2];
    const py::buffer_info info = positive_coords.request();
    require_n3(info, "positive_coords");
    // The search gets a bare pointer and no row count, so this check must come before it.
    require_rows_for(voxel_hash, info);

    // The result is a plain vector because a NumPy array must not be created without the lock.
    const std::vector<std::uint32_t> found = without_gil([&] {
        return voxel_radius_search(radius, qx, qy, qz, voxel_size, voxel_hash,
                                   static_cast<const float*>(info.ptr));
    });
    py::array_t<std::uint32_t> out(static_cast<py::ssize_t>(found.size()));
    // An empty vector may have a null data pointer, which memcpy must not be given; no neighbours
    // gives an array of length 0.
    if (!found.empty()) {
        std::memcpy(out.mutable_data(), found.data(), found.size() * sizeof(std::uint32_t));
    }
    return out;
}

}  // namespace

void bind_get_neighbor_inds_radius(py::module_& m) {
    def_function(m, "get_neighbor_inds_radius", &get_neighbor_inds_radius_impl, py::arg("radius"),
                 py::arg("query"), py::arg("voxel_size"), py::arg("voxel_hash"),
                 py::arg("positive_coords"));
}

}  // namespace morva::features
