/*
 * Lets Python compute the voxel key of one point given as three plain floats.
 */
#include "features/py_voxel_key.hpp"

#include <cstdint>

#include "features/voxel_index.hpp"
#include "frame/py/bindings.hpp"

namespace morva::features {

void bind_voxel_key(py::module_& m) {
    def_function(
        m, "voxel_key",
        [](float x, float y, float z, float inv_s) {
            // The unsigned type makes the Python result a non-negative integer below 2^64.
            return static_cast<std::uint64_t>(voxel_key(x, y, z, inv_s));
        },
        py::arg("x"), py::arg("y"), py::arg("z"), py::arg("inv_s"));
}

}  // namespace morva::features
