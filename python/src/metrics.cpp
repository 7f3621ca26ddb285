// Bindings of the metric classes and of the table-level functions.
#include <pybind11/pybind11.h>

#include "convert.hpp"

namespace py = pybind11;

void bind_metrics(py::module_& /*m*/) {}
