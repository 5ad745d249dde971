#include "frame/py/dict_readers.hpp"

namespace morva {

namespace {

template <class T>
T dict_get(py::handle dict, const char* key, T def) {
    if (!dict) return def;
    const py::str name(key);
    // The dict's own lookup (what `in` does for a plain dict): a defaultdict does not
    // insert the missing key.
    const int present = PyDict_Contains(dict.ptr(), name.ptr());
    if (present < 0) throw py::error_already_set();
    if (present == 0) return def;
    // Subscription, so a dict subclass's own item access is used.
    const py::object value = py::reinterpret_borrow<py::object>(dict)[name];
    return py::cast<T>(value);
}

}  // namespace

float dict_get_float(py::handle dict, const char* key, float def) {
    return dict_get<float>(dict, key, def);
}

std::uint32_t dict_get_uint(py::handle dict, const char* key, std::uint32_t def) {
    return dict_get<std::uint32_t>(dict, key, def);
}

bool dict_get_bool(py::handle dict, const char* key, bool def) {
    return dict_get<bool>(dict, key, def);
}

std::int32_t dict_get_int(py::handle dict, const char* key, std::int32_t def) {
    return dict_get<std::int32_t>(dict, key, def);
}

std::string dict_get_string(py::handle dict, const char* key, const std::string& def) {
    return dict_get<std::string>(dict, key, def);
}

}  // namespace morva
