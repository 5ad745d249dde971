#include "frame/py/arrays.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/finite.hpp"

namespace morva {

void require_n3(const py::buffer_info& info, const char* name) {
    if (info.ndim != 2 || info.shape[1] != 3) {
        throw std::runtime_error(std::string(name) + " must be a (N,3) float array");
    }
}

void require_rows_below(const py::buffer_info& info, std::size_t limit, const char* name) {
    require_rows_below(static_cast<std::size_t>(info.shape[0]), limit, name);
}

namespace {

void load_rows(const FloatArray& array, const char* name, std::vector<Vec3f>& rows) {
    const py::buffer_info info = array.request();
    require_n3(info, name);
    const auto n = static_cast<std::size_t>(info.shape[0]);
    rows.resize(n);
    if (n != 0) std::memcpy(rows.data(), info.ptr, n * sizeof(Vec3f));
}

}  // namespace

void load_coords(const FloatArray& coords, PointCloud& cloud) {
    load_rows(coords, "coords", cloud.coords);
}

void load_indexable_coords(const FloatArray& coords, PointCloud& cloud) {
    load_coords(coords, cloud);
    require_usable_coords(cloud.coords);
    require_rows_below(cloud.coords.size(), kRowsBelowUnsigned32, "coords");
}

void load_normals(const FloatArray& normals, PointCloud& cloud) {
    load_rows(normals, "normals", cloud.normals);
}

}  // namespace morva
