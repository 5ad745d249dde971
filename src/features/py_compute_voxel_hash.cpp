#include "features/py_compute_voxel_hash.hpp"

#include <cstddef>
#include <utility>

#include "features/py_voxel_hash.hpp"
#include "features/voxel_index.hpp"
#include "frame/py/arrays.hpp"
#include "frame/py/bindings.hpp"
#include "frame/py/without_gil.hpp"

namespace morva::features {

// The result of compute_voxel_hash: a VoxelHash instance, made through the class and then
// given the built index. The binding library's own way to return a new object registers
// the instance after moving the object into it, and when that registration finds no
// memory the object is freed without its destructor: the whole index would be lost.
struct NewVoxelHash {
    py::object instance;
};

}  // namespace morva::features

namespace pybind11::detail {

// Returns the instance as it is; named as the VoxelHash class in signatures.
template <>
struct type_caster<morva::features::NewVoxelHash> {
    PYBIND11_TYPE_CASTER(morva::features::NewVoxelHash,
                         make_caster<morva::features::VoxelHashIndex>::name);
    bool load(handle, bool) { return false; }
    static handle cast(const morva::features::NewVoxelHash& v, return_value_policy, handle) {
        return v.instance.inc_ref();
    }
};

}  // namespace pybind11::detail

namespace morva::features {

namespace {

NewVoxelHash compute_voxel_hash_impl(const FloatArray& positive_coords, float inv_s) {
    const py::buffer_info info = positive_coords.request();
    require_n3(info, "positive_coords");
    // The index stores unsigned 32-bit point indices.
    require_rows_below(info, kRowsBelowUnsigned32, "positive_coords");
    const auto n = static_cast<std::size_t>(info.shape[0]);
    VoxelHashIndex index = without_gil(
        [&] { return build_voxel_index(static_cast<const float*>(info.ptr), n, inv_s); });
    // If the instance cannot be made, `index` frees what it holds.
    py::object instance = py::type::of<VoxelHashIndex>()();
    *instance.cast<VoxelHashIndex*>() = std::move(index);
    return {std::move(instance)};
}

}  // namespace

void bind_compute_voxel_hash(py::module_& m) {
    def_function(m, "compute_voxel_hash", &compute_voxel_hash_impl, py::arg("positive_coords"),
                 py::arg("inv_s"));
}

}  // namespace morva::features
