// The name a lone model goes by in results, pages and summaries: its class's,
// and for a pipeline its final step's besides ("Pipeline(LogisticRegression)"),
// so that pipelines of different models tell apart.
#pragma once

#include <pybind11/pybind11.h>

namespace model_name {

namespace py = pybind11;

inline py::str of(const py::object& est) {
    py::str name = py::type::of(est).attr("__name__");
    if (!py::isinstance(est, py::module_::import("sklearn.pipeline").attr("Pipeline"))) return name;
    py::object last = est.attr("steps")[py::int_(-1)][py::int_(1)];
    if (py::isinstance<py::str>(last) || last.is_none()) return name;
    return py::str("{}({})").format(name, of(last));
}

}  // namespace model_name
