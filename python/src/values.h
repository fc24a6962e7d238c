// Python values to HAL values of a given type, and back.
#ifndef HALSIM_PYTHON_VALUES_H
#define HALSIM_PYTHON_VALUES_H

#include <pybind11/pybind11.h>

#include <string>

#include "halhost/host.h"

namespace halsim_py {

namespace py = pybind11;

halhost::Value to_value(halhost::Type type, const py::handle &v, const std::string &what);
py::object from_value(const halhost::Value &v);

} // namespace halsim_py

#endif
