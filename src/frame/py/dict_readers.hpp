// Typed readers of parameter dicts. A missing key gives the default; a present value is
// converted by the binding layer's own cast (conversion allowed), whose failure reaches
// Python as RuntimeError "Unable to cast Python instance of type ...". No clamping here.
#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

namespace morva {

namespace py = pybind11;

float dict_get_float(py::handle dict, const char* key, float def);
std::uint32_t dict_get_uint(py::handle dict, const char* key, std::uint32_t def);
bool dict_get_bool(py::handle dict, const char* key, bool def);
std::int32_t dict_get_int(py::handle dict, const char* key, std::int32_t def);
// Text as the binding layer converts a string argument (str, bytes or bytearray).
std::string dict_get_string(py::handle dict, const char* key, const std::string& def);

}  // namespace morva
