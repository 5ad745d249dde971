/*
 * Registers the hash class and holds the argument checks shared by the functions that take one.
 */
#include "features/py_voxel_hash.hpp"

#include <cstddef>
#include <stdexcept>

#include "frame/py/bindings.hpp"

namespace morva::features {

void bind_voxel_hash(py::module_& m) {
    // compute_voxel_hash calls the class without arguments and moves the built index in, so the
    // default constructor must stay.
    BoundClass<VoxelHashIndex>(m, "VoxelHash")
        .default_init()
        .method("__len__", [](const VoxelHashIndex& index) { return index.cell_count(); });
}

const VoxelHashIndex& require_hash(const VoxelHashIndex* voxel_hash) {
    if (voxel_hash == nullptr) throw std::runtime_error("voxel_hash must be a VoxelHash");
    return *voxel_hash;
}

void require_rows_for(const VoxelHashIndex& index, const py::buffer_info& info) {
    // With rows_needed() at 100, 100 rows or more pass and 99 throw.
    if (static_cast<std::size_t>(info.shape[0]) < index.rows_needed()) {
        throw std::runtime_error(
            "positive_coords has fewer rows than the array voxel_hash was built from");
    }
}

}  // namespace morva::features
