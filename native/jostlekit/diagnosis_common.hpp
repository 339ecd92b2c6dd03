// Pieces shared by the diagnoses of Robustness and RobustnessComp.
#pragma once

#include "runtime/runtime.hpp"

namespace jostlekit {

// "MSE" for a regressor, "AUC" for a classifier; any other model leaves
// `label` unassigned.
void assign_label(rt::Scope& s, const py::object& estimator, rt::Local& label);

// The rows of a worst-sample table that a view shows, and its title: xaxis
// "worst_ratio" keeps the rows of noise level std_, "noise_level" those of
// fraction worst_ratio; any other xaxis assigns neither.
void select_view(rt::Scope& s, const py::object& table, const py::object& xaxis,
                 const py::object& std_, const py::object& worst_ratio, rt::Local& data,
                 rt::Local& title);

// {"plot_type": xaxis, "std_": std_, "worst_ratio": worst_ratio}
py::dict view_params(const py::object& xaxis, const py::object& std_, const py::object& worst_ratio);

// Title of the performance figure: the one perturbed feature in quotation
// marks, "All Features" when as many features are perturbed as there are
// numeric features (counts only), "Multi Features" otherwise.
py::object perf_title(const py::object& change_cols, const py::object& numer_feature_lis);

// worst_ratio as a percentage text: "10" for 0.1, "12.5" for 0.125, and the
// full float product when it is not whole ("7.000000000000001" for 0.07).
py::object percent_text(rt::Scope& s, const py::object& worst_ratio);

// "{}%-Worst Sample Performance" filled with percent_text(worst_ratio).
py::object worst_ratio_title(rt::Scope& s, const py::object& worst_ratio);

}  // namespace jostlekit
