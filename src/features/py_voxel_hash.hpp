// The VoxelHash class as Python sees it, and the checks that every function taking a
// hash runs on it.
#pragma once

#include <pybind11/pybind11.h>

#include "features/voxel_index.hpp"

namespace morva::features {

namespace py = pybind11;

// Registers the class VoxelHash in the module.
void bind_voxel_hash(py::module_& m);

// The hash arrives as a pointer so that None reaches the call (as a null pointer) and is
// refused there, before any other check: RuntimeError "voxel_hash must be a VoxelHash".
const VoxelHashIndex& require_hash(const VoxelHashIndex* voxel_hash);

// A hash built from a larger array would make the native code read past the rows passed:
// RuntimeError "positive_coords has fewer rows than the array voxel_hash was built from".
void require_rows_for(const VoxelHashIndex& index, const py::buffer_info& info);

}  // namespace morva::features
