// Result dictionaries of a fitted Robustness.
#include "jostlekit/jostlekit.hpp"

namespace jostlekit {

py::object diagnose(rt::Scope&, py::object) { rt::raise(PyExc_NotImplementedError, "diagnose"); }
py::object diagnose_perf(rt::Scope&, py::object) {
    rt::raise(PyExc_NotImplementedError, "diagnose_perf");
}
py::object diagnose_perf_worst(rt::Scope&, py::object, py::object, py::object, py::object) {
    rt::raise(PyExc_NotImplementedError, "diagnose_perf_worst");
}

}  // namespace jostlekit
