/*
 * Computes the per-point eigen features of a whole cloud for Python. Both output arrays are
 * created under the interpreter lock, and the native loop then fills them through raw pointers
 * with the lock released.
 */
#include "features/py_pcd_features.hpp"

#include <cstddef>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "features/pcd_features.hpp"
#include "features/progress_state.hpp"
#include "features/py_voxel_hash.hpp"
#include "frame/py/arrays.hpp"
#include "frame/py/bindings.hpp"
#include "frame/py/without_gil.hpp"

namespace morva::features {

namespace {

std::tuple<py::array_t<float>, py::array_t<float>> compute_pcd_features_impl(
    float radius, float voxel_size, const FloatArray& positive_coords,
    const VoxelHashIndex* voxel_hash, ProgressState* progress) {
    const VoxelHashIndex& index = require_hash(voxel_hash);
    const py::buffer_info info = positive_coords.request();
    require_n3(info, "positive_coords");
    // Reads the row count from shape[0], so the shape check has to come first.
    require_rows_for(index, info);
    const auto n = static_cast<std::size_t>(info.shape[0]);
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n), 3};
    py::array_t<float> values(shape);
    py::array_t<float> normals(shape);
    // The pointers are taken here because mutable_data goes through the Python array object and
    // can throw, neither of which belongs in the unlocked part.
    float* values_out = values.mutable_data();
    float* normals_out = normals.mutable_data();
    without_gil([&] {
        compute_pcd_features_native(static_cast<const float*>(info.ptr), n, index, radius,
                                    voxel_size, progress, values_out, normals_out);
    });
    // Moving hands over the array references; the rows are not copied.
    return {std::move(values), std::move(normals)};
}

}  // namespace

void bind_compute_pcd_features(py::module_& m) {
    def_function(m, "compute_pcd_features", &compute_pcd_features_impl, py::arg("radius"),
                 py::arg("voxel_size"), py::arg("positive_coords"), py::arg("voxel_hash"),
                 py::arg("progress") = py::none());
}

}  // namespace morva::features
