// Module body of morva.features and its Python-facing functions: argument checks and
// result arrays here, the native work in voxel_index, radius_search and pcd_features.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "features/pcd_features.hpp"
#include "features/progress_state.hpp"
#include "features/radius_search.hpp"
#include "features/voxel_index.hpp"
#include "frame/py/arrays.hpp"
#include "frame/py/progress_binding.hpp"

namespace py = pybind11;

namespace morva::features {

namespace {

// The hash arrives as a pointer so that None reaches the call (as a null pointer) and is
// refused there with an empty RuntimeError, before any other check.
const VoxelHashIndex& require_hash(const VoxelHashIndex* voxel_hash) {
    if (voxel_hash == nullptr) throw std::runtime_error("");
    return *voxel_hash;
}

// A hash built from a larger array would make the native code read past the rows passed.
void require_rows_for(const VoxelHashIndex& index, const py::buffer_info& info) {
    if (static_cast<std::size_t>(info.shape[0]) < index.rows_needed()) {
        throw std::runtime_error(
            "positive_coords has fewer rows than the array voxel_hash was built from");
    }
}

VoxelHashIndex compute_voxel_hash_impl(const FloatArray& positive_coords, float inv_s) {
    const py::buffer_info info = positive_coords.request();
    require_n3(info, "positive_coords");
    const auto n = static_cast<std::size_t>(info.shape[0]);
    py::gil_scoped_release release;
    return build_voxel_index(static_cast<const float*>(info.ptr), n, inv_s);
}

py::array_t<std::uint32_t> get_neighbor_inds_radius_impl(float radius, const FloatArray& query,
                                                         float voxel_size,
                                                         const VoxelHashIndex* voxel_hash_arg,
                                                         const FloatArray& positive_coords) {
    const VoxelHashIndex& voxel_hash = require_hash(voxel_hash_arg);
    const py::buffer_info q = query.request();
    const bool ok = (q.ndim == 1 && q.shape[0] == 3) ||
                    (q.ndim == 2 && q.shape[0] == 1 && q.shape[1] == 3);
    if (!ok) throw std::runtime_error("query must be a (3,) or (1,3) float array");
    const float* qp = static_cast<const float*>(q.ptr);
    const float qx = qp[0], qy = qp[1], qz = qp[2];
    const py::buffer_info info = positive_coords.request();
    require_n3(info, "positive_coords");
    require_rows_for(voxel_hash, info);

    std::vector<std::uint32_t> found;
    {
        py::gil_scoped_release release;
        found = voxel_radius_search(radius, qx, qy, qz, voxel_size, voxel_hash,
                                    static_cast<const float*>(info.ptr));
    }
    py::array_t<std::uint32_t> out(static_cast<py::ssize_t>(found.size()));
    if (!found.empty()) {
        std::memcpy(out.mutable_data(), found.data(), found.size() * sizeof(std::uint32_t));
    }
    return out;
}

std::tuple<py::array_t<float>, py::array_t<float>> compute_pcd_features_impl(
    const FloatArray& positive_coords, const VoxelHashIndex& index, float radius,
    float voxel_size, ProgressState* progress) {
    const py::buffer_info info = positive_coords.request();
    require_n3(info, "positive_coords");
    require_rows_for(index, info);
    const auto n = static_cast<std::size_t>(info.shape[0]);
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n), 3};
    py::array_t<float> values(shape);
    py::array_t<float> normals(shape);
    float* values_out = values.mutable_data();
    float* normals_out = normals.mutable_data();
    {
        py::gil_scoped_release release;
        compute_pcd_features_native(static_cast<const float*>(info.ptr), n, index, radius,
                                    voxel_size, progress, values_out, normals_out);
    }
    return {std::move(values), std::move(normals)};
}

}  // namespace

}  // namespace morva::features

PYBIND11_MODULE(features, m) {
    using morva::FloatArray;
    using morva::features::ProgressState;
    using morva::features::VoxelHashIndex;

    m.doc() = "Point cloud feature utilities";

    py::class_<VoxelHashIndex>(m, "VoxelHash")
        .def(py::init<>())
        .def("__len__", [](const VoxelHashIndex& index) { return index.cell_count(); });

    auto progress_class = morva::bind_progress_class<ProgressState>(m, "_FeaturesProgress");
    morva::alias_progress(m, progress_class);

    m.def(
        "voxel_key",
        [](float x, float y, float z, float inv_s) {
            return static_cast<std::uint64_t>(morva::features::voxel_key(x, y, z, inv_s));
        },
        py::arg("x"), py::arg("y"), py::arg("z"), py::arg("inv_s"));
    m.def("compute_voxel_hash", &morva::features::compute_voxel_hash_impl,
          py::arg("positive_coords"), py::arg("inv_s"));
    m.def("get_neighbor_inds_radius", &morva::features::get_neighbor_inds_radius_impl,
          py::arg("radius"), py::arg("query"), py::arg("voxel_size"), py::arg("voxel_hash"),
          py::arg("positive_coords"));
    m.def(
        "compute_pcd_features",
        [](float radius, float voxel_size, const FloatArray& positive_coords,
           const VoxelHashIndex* voxel_hash, ProgressState* progress) {
            return morva::features::compute_pcd_features_impl(
                positive_coords, morva::features::require_hash(voxel_hash), radius, voxel_size,
                progress);
        },
        py::arg("radius"), py::arg("voxel_size"), py::arg("positive_coords"),
        py::arg("voxel_hash"), py::arg("progress") = py::none());
}
