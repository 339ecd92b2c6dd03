// The input steps of noise_robustness alone: X, its perturbed features and
// their kinds of noise, checked as the call checks them, with no prediction.
#include <vector>

#include "inspection/inputs.hpp"
#include "inspection/inspection.hpp"
#include "inspection/noise_kinds.hpp"
#include "inspection/scoring.hpp"

namespace inspection {

namespace {

// Runs the reading and checking steps on a fresh Inputs that is dropped at the end, so the only
// outcome is a plain return or the exception of the first step that fails. The steps build on each
// other: the models are named first because choosing the features takes the estimators, and the
// table and the kind of noise are put into the Inputs before the features and the levels are
// looked at. The module function below wraps this and returns None.
void check_inputs(rt::Scope& s, const py::object& estimator, const py::object& X, const py::object& features,
                  const py::object& noise_kind, const py::object& noise_levels) {
    const char* caller = "noise_robustness";
    std::vector<py::object> estimators;
    // Only the estimator objects are kept; the names paired with them are not used further.
    for (auto& [name, est] : named_models(s, estimator, caller)) estimators.push_back(est);
    Inputs in;
    in.noise_kind = noise_kind;
    read_table(s, in, X);
    choose_features(s, in, estimators, features, caller);
    // The cast itself raises when noise_levels is not a sequence of numbers, before the levels are
    // checked.
    check_probability_levels(s, in, noise_levels.cast<std::vector<double>>(), "noise_levels", caller);
}

}  // namespace

py::object make_checked_inputs(const rt::Module& m) {
    return m.function({"_checked_inputs", {"estimator", "X", "features", "noise_kind", "noise_levels"}, py::tuple(),
                       "Checks X, features, noise_kind and noise_levels (a list of floats) as noise_robustness\n"
                       "does, before any prediction, and returns None (internal).", 30},
                      [](rt::Scope& s, py::object estimator, py::object X, py::object features, py::object noise_kind,
                         py::object noise_levels) {
                          check_inputs(s, estimator, X, features, noise_kind, noise_levels);
                          return py::object(py::none());
                      });
}

}  // namespace inspection
