/*
 * Turns the mode string into two flags and, for supplied normals, checks the array against the
 * expected row count before loading it into the cloud.
 */
#include "frame/py/normal_mode.hpp"

#include <stdexcept>

#include "frame/py/arrays.hpp"

namespace morva {

NormalMode resolve_normal_mode(const std::string& mode, py::handle normals, std::size_t n,
                               PointCloud& cloud) {
    NormalMode result;
    result.compute = mode == "compute";
    result.provided = mode == "use_provided" || mode == "use_existing";
    if (!result.compute && !result.provided) {
        throw std::runtime_error("normal_mode must be 'compute' or 'use_provided'");
    }
    // Returns before `normals` is looked at, so an array passed in this mode is ignored.
    if (result.compute) return result;
    if (!normals || normals.is_none()) {
        throw std::runtime_error("normal_mode='use_provided' requires normals");
    }
    // Raises NumPy's own error (for example ValueError) when it cannot convert.
    const FloatArray array(py::reinterpret_borrow<py::object>(normals));
    const py::buffer_info info = array.request();
    require_n3(info, "normals");
    if (static_cast<std::size_t>(info.shape[0]) != n) {
        throw std::runtime_error("normals must have the same number of rows as coords");
    }
    // Loading comes last, so a throw from any check above leaves the cloud unchanged.
    load_normals(array, cloud);
    return result;
}

}  // namespace morva
