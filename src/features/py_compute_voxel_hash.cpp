#include "features/py_compute_voxel_hash.hpp"

#include <cstddef>

#include "features/py_voxel_hash.hpp"
#include "features/voxel_index.hpp"
#include "frame/py/arrays.hpp"

namespace morva::features {

namespace {

VoxelHashIndex compute_voxel_hash_impl(const FloatArray& positive_coords, float inv_s) {
    const py::buffer_info info = positive_coords.request();
    require_n3(info, "positive_coords");
    // The index stores unsigned 32-bit point indices.
    require_rows_below(info, kRowsBelowUnsigned32, "positive_coords");
    const auto n = static_cast<std::size_t>(info.shape[0]);
    py::gil_scoped_release release;
    return build_voxel_index(static_cast<const float*>(info.ptr), n, inv_s);
}

}  // namespace

void bind_compute_voxel_hash(py::module_& m) {
    m.def("compute_voxel_hash", &compute_voxel_hash_impl, py::arg("positive_coords"),
          py::arg("inv_s"));
}

}  // namespace morva::features
