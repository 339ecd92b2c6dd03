// The parameter constraints of the scikit-learn-style calls (the inspection
// functions and report()), in the form that
// sklearn.utils._param_validation.validate_parameter_constraints reads: one
// table, so that a parameter of the same name accepts the same values in each.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/runtime.hpp"

namespace param_constraints {

namespace py = pybind11;

// Builds a new dict on each call, so changing one result leaves the others alone. Each value lists
// alternatives, and an argument passes when it meets any one of them.
inline py::dict shared() {
    using namespace pybind11::literals;
    py::module_ pv = py::module_::import("sklearn.utils._param_validation");
    py::module_ numbers = py::module_::import("numbers");
    py::module_ builtins = py::module_::import("builtins");
    py::object random = py::module_::import("numpy").attr("random");
    py::object Interval = pv.attr("Interval"), Integral = numbers.attr("Integral");
    // The accepted scorer names are read from the installed scikit-learn at each call, not fixed
    // here.
    py::object scorers = pv.attr("StrOptions")(
        builtins.attr("set")(py::module_::import("sklearn.metrics").attr("get_scorer_names")()));
    py::object callable = builtins.attr("callable");
    py::dict c;
    c["estimator"] = rt::list(pv.attr("HasMethods")(rt::list("predict")), builtins.attr("dict"));
    c["X"] = rt::list("array-like");
    c["y"] = rt::list("array-like", py::none());
    c["features"] = rt::list("array-like", py::none());
    c["noise_kind"] = rt::list(pv.attr("StrOptions")(builtins.attr("set")(rt::list("gaussian", "swap", "missing", "resample"))),
                               callable, builtins.attr("dict"), py::none());
    // Checks only the container: the levels inside it are not range-checked by this entry.
    c["noise_levels"] = rt::list("array-like");
    // Closed on the left with no upper bound: 0 itself passes, a negative level does not.
    c["noise_level"] = rt::list(Interval(numbers.attr("Real"), 0, py::none(), "closed"_a = "left"));
    c["n_repeats"] = rt::list(Interval(Integral, 1, py::none(), "closed"_a = "left"));
    c["scoring"] = rt::list(scorers, callable, builtins.attr("list"), builtins.attr("tuple"), builtins.attr("dict"),
                            py::none());
    c["worst_fractions"] = rt::list("array-like", py::none());
    c["sample_loss"] = rt::list(callable, py::none());
    // No interval here, so negative integers and 0 pass as well.
    c["n_jobs"] = rt::list(Integral, py::none());
    // Integer seeds start at 0, so -1 is refused.
    c["random_state"] = rt::list(Interval(Integral, 0, py::none(), "closed"_a = "left"), random.attr("RandomState"),
                                 random.attr("Generator"), py::none());
    c["sample_weight"] = rt::list("array-like", py::none());
    c["flip_rtol"] = rt::list(Interval(numbers.attr("Real"), 0, py::none(), "closed"_a = "left"), py::none());
    // The type picks the range: an integer must be at least 1, a non-integer real must lie in (0,
    // 1]. So 1 and 1.0 both pass, while 0, 0.0 and 1.5 fail.
    c["max_samples"] = rt::list(Interval(Integral, 1, py::none(), "closed"_a = "left"),
                                Interval(pv.attr("RealNotInt"), 0, 1, "closed"_a = "right"), py::none());
    return c;
}

}  // namespace param_constraints
