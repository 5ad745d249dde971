/*
 * Brings Python arrays into the native point store: NumPy converts the object, its buffer is
 * described and shape-checked, and the rows are copied as one block. Bad shapes and failed buffer
 * requests throw.
 */
#include "frame/py/arrays.hpp"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/finite.hpp"
#include "frame/py/without_gil.hpp"

namespace morva {

py::object convert_array_or_null(py::handle src, PyObject* dtype, int flags) {
    // A cast of a large array lets the lock go while it copies.
    PyObject* array = parked_at_exit([&] {
        return py::detail::npy_api::get().PyArray_FromAny_(src.ptr(), dtype, 0, 0, flags,
                                                           nullptr);
    });
    if (array == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
        // The null result alone reports the failure; an error left pending would disturb later
        // Python calls.
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(array);
}

py::buffer_info FloatArray::request() const {
    auto view = std::make_unique<Py_buffer>();
    if (PyObject_GetBuffer(ptr(), view.get(), PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        throw py::error_already_set();
    }
    try {
        py::buffer_info info(view.get());  // owns the view from here on
        view.release();
        return info;
    } catch (...) {
        // When building the description throws, the view is still held here: its buffer is given
        // back, then unique_ptr frees the struct.
        PyBuffer_Release(view.get());
        throw;
    }
}

void require_n3(const py::buffer_info& info, const char* name) {
    // The dimension count is tested first because a one-dimensional array has no shape[1].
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
    // Rows are contiguous float triples, so 2 rows copy 24 bytes. With no rows, data() may be
    // null, which memcpy must not receive.
    if (n != 0) std::memcpy(rows.data(), info.ptr, n * sizeof(Vec3f));
}

}  // namespace

void load_coords(const FloatArray& coords, PointCloud& cloud) {
    load_rows(coords, "coords", cloud.coords);
}

void load_indexable_coords(const FloatArray& coords, PointCloud& cloud) {
    load_coords(coords, cloud);
    // The checks read the copied rows, so when one throws, the cloud already holds the new
    // coordinates.
    require_usable_coords(cloud.coords);
    require_rows_below(cloud.coords.size(), kRowsBelowUnsigned32, "coords");
}

void load_normals(const FloatArray& normals, PointCloud& cloud) {
    load_rows(normals, "normals", cloud.normals);
}

}  // namespace morva
