// The display classes of module inspection and the steps they share.
#pragma once

#include <string>

#include "runtime/runtime.hpp"

namespace inspection {

// The display classes, created in the module's namespace.
py::object make_robustness_display(const rt::Module& m);
py::object make_sensitivity_display(const rt::Module& m);

namespace display {

using namespace pybind11::literals;

// "<class name>.<method>", as scikit-learn's displays name their callers.
inline std::string caller(const py::handle& cls, const char* method) {
    return py::str(cls.attr("__name__")).cast<std::string>() + "." + method;
}
inline std::string caller_of(const py::handle& self, const char* method) {
    return caller(self.attr("__class__"), method);
}

// check_matplotlib_support(caller), then `import matplotlib.pyplot as plt`.
inline py::object pyplot(rt::Scope& s, const std::string& caller) {
    s.g("check_matplotlib_support")(caller);
    return py::module_::import("matplotlib.pyplot");
}

// validate_parameter_constraints(constraints, params, caller_name=caller)
inline void validate(rt::Scope& s, const py::dict& constraints, const py::dict& params,
                     const std::string& caller) {
    s.g("validate_parameter_constraints")(constraints, params, "caller_name"_a = caller);
}

// `ax`, or the axes of a new figure when ax is None.
inline py::object axes_or_new(const py::object& plt, const py::object& ax) {
    if (!ax.is_none()) return ax;
    return plt.attr("subplots")()[py::int_(1)];
}

// The finite values of each row of a 2-D float array, one array per row.
inline py::list finite_rows(rt::Scope& s, const py::object& data) {
    py::object isfinite = s.g("np").attr("isfinite");
    py::list rows;
    for (py::handle row : data) rows.append(row[isfinite(row)]);
    return rows;
}

// f() with the RuntimeWarnings of numpy's nan-reductions over all-NaN rows
// silenced: `with warnings.catch_warnings(): warnings.simplefilter(...)`.
template <class F>
auto without_runtime_warnings(rt::Scope& s, F f) {
    py::object warnings = s.g("warnings");
    py::object context = warnings.attr("catch_warnings")();
    context.attr("__enter__")();
    try {
        warnings.attr("simplefilter")("ignore", py::handle(PyExc_RuntimeWarning));
        auto value = f();
        context.attr("__exit__")(py::none(), py::none(), py::none());
        return value;
    } catch (...) {
        context.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

// Keyword arguments for a horizontal ax.boxplot in the matplotlib at hand
// (orientation= from 3.10 on, vert= before).
inline py::dict horizontal() {
    py::object version = py::module_::import("matplotlib").attr("__version_info__");
    py::dict kwargs;
    if (rt::truth(rt::compare(version, py::make_tuple(3, 10), Py_GE))) {
        kwargs["orientation"] = "horizontal";
    } else {
        kwargs["vert"] = false;
    }
    return kwargs;
}

}  // namespace display
}  // namespace inspection
