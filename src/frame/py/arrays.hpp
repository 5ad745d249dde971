// Python-facing point input: the (N,3) check and the copies into the point store.
#pragma once

#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "frame/point_cloud.hpp"
#include "frame/row_limit.hpp"

namespace morva {

namespace py = pybind11;

// NumPy's conversion of `src` to an array (PyArray_FromAny with `dtype`, a new reference
// that the conversion takes even when it fails, or null for any dtype, and `flags`), as the
// binding layer's array conversions make it. Null when NumPy cannot convert the object, with
// its error cleared, except for lack of memory: that error is raised (MemoryError), where
// the binding layer would take it for an argument of the wrong type. A thread that Python
// ends inside the conversion during interpreter exit is parked (frame/py/without_gil.hpp).
py::object convert_array_or_null(py::handle src, PyObject* dtype, int flags);

// The same as an array_t (null when the object does not convert), as its ensure() makes
// it: array_or_null<py::array_t<float, flags>>(src).
template <class Array>
struct ArrayOf;
template <class T, int Flags>
struct ArrayOf<py::array_t<T, Flags>> {
    static py::array_t<T, Flags> or_null(py::handle src) {
        return py::reinterpret_steal<py::array_t<T, Flags>>(
            convert_array_or_null(src, py::dtype::of<T>().release().ptr(),
                                  py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | Flags)
                .release());
    }
};
template <class Array>
Array array_or_null(py::handle src) {
    return ArrayOf<Array>::or_null(src);
}

// The same as a plain array of the object's own dtype, as py::array::ensure reads it.
inline py::array plain_array_or_null(py::handle src) {
    return py::reinterpret_steal<py::array>(
        convert_array_or_null(src, nullptr, py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_).release());
}

// Row-major, contiguous float32 array; the binding layer converts any array-like (by the
// caster below: lack of memory for the copy raises MemoryError).
struct FloatArray : py::array_t<float, py::array::c_style | py::array::forcecast> {
    using Base = py::array_t<float, py::array::c_style | py::array::forcecast>;
    using Base::Base;
    // Null until a conversion fills it (the base's default makes an empty array).
    FloatArray() : Base(py::handle(), stolen_t{}) {}
    FloatArray(Base&& converted) : Base(std::move(converted)) {}  // NOLINT(google-explicit-constructor)

    // The buffer description, as the base's request() gives it, without its leak: when
    // the description's own allocations fail, the base keeps the buffer it took, and with
    // it a reference to the array (the converted copy stays alive for good).
    py::buffer_info request() const;
};

// Throws std::runtime_error "<name> must be a (N,3) float array" unless the buffer is
// two-dimensional with a second extent of 3.
void require_n3(const py::buffer_info& info, const char* name);

// The row-count guard of every entry, run right after require_n3 on the same buffer:
// throws std::runtime_error `message` when the array has `limit` rows or more (limits in
// frame/row_limit.hpp, one per index width).
void require_rows_below(const py::buffer_info& info, std::size_t limit, const char* name);

// Copies the N x 3 floats of `coords` into cloud.coords (exactly N rows).
void load_coords(const FloatArray& coords, PointCloud& cloud);

// The point input of the entries whose clouds use unsigned 32-bit point indices (tarnel,
// quorrin): load_coords, then require_usable_coords, then the row-count guard with
// "coords must have fewer than 4294967295 rows".
void load_indexable_coords(const FloatArray& coords, PointCloud& cloud);

// Copies the N x 3 floats of `normals` into cloud.normals, unchanged.
void load_normals(const FloatArray& normals, PointCloud& cloud);

}  // namespace morva

namespace pybind11::detail {

// The binding layer's own array conversion with lack of memory told apart: an object that
// NumPy cannot convert still fails the overload (TypeError), a copy that finds no memory
// raises MemoryError. Named as the binding layer names the array in signatures.
template <>
struct type_caster<morva::FloatArray> {
    PYBIND11_TYPE_CASTER(morva::FloatArray, make_caster<morva::FloatArray::Base>::name);

    bool load(handle src, bool convert) {
        if (!convert && !morva::FloatArray::Base::check_(src)) return false;
        value = morva::array_or_null<morva::FloatArray::Base>(src);
        return static_cast<bool>(value);
    }
    static handle cast(const morva::FloatArray& src, return_value_policy, handle) {
        return src.inc_ref();
    }
};

}  // namespace pybind11::detail
