// Internal declarations shared by the source files of module jostlekit.
#pragma once

#include "common/grid.hpp"
#include "runtime/runtime.hpp"

namespace jostlekit {

using grid::kFractions;
using grid::kLevels;

// np.round(std_step * i, 8): the noise level of index i, looked up afresh.
py::object noise_level(rt::Scope& s, const py::object& std_step, int i);

// The units of work a fit's progress bar counts, in copies of x scored:
// 2 * 5 * round_size + 1 (the base, the repetitions, the batch's shares).
py::object fit_units(const py::object& round_size);

// The three classes, created in the module's namespace.
py::object make_robustness(const rt::Module& m);
py::object make_robustness_comp(const rt::Module& m);
py::object make_robustness_graph(const rt::Module& m);

// The constructor body shared by Robustness and RobustnessComp.
void store_settings(rt::Scope& s, py::object self, py::object estimator, py::object feature_names,
                    py::object round_size, py::object std_step, py::object alpha_step,
                    py::object change_cols, py::object numer_feature_lis);

// The names generated for the columns of x: "x0", "x1", ... as a numpy array.
py::object generated_names(rt::Scope& s, const py::object& x);

// The parameters and defaults of that constructor; each call makes a new
// default list for change_cols, so each class has its own.
rt::Def settings_def(const char* doc);

// Robustness diagnoses (robustness_diagnosis.cpp).
py::object diagnose(rt::Scope& s, py::object self);
py::object diagnose_perf(rt::Scope& s, py::object self);
py::object diagnose_perf_worst(rt::Scope& s, py::object self, py::object std_,
                               py::object worst_ratio, py::object xaxis);

}  // namespace jostlekit
