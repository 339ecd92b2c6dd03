// Numbers of the report's content: Python floats, None where a value is NaN
// or infinite, so that the content is plain JSON.
#include <cmath>

#include "report/report.hpp"

namespace report {

using namespace pybind11::literals;

py::object number(const py::handle& value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(v)) return py::none();
    return py::float_(v);
}

py::object numbers(rt::Scope& s, const py::handle& array) {
    py::object np = s.g("np");
    py::object values = np.attr("asarray")(array, "dtype"_a = np.attr("float64"));
    py::object objects = values.attr("astype")(py::str("object"));
    py::object missing = np.attr("logical_not")(np.attr("isfinite")(values));
    objects[missing] = py::none();
    return objects.attr("tolist")();
}

py::str level_text(const py::handle& value) { return py::str("{:g}").format(value); }

}  // namespace report
