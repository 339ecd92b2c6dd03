// The names of the scores without labels (y=None): agreement with the
// models' own prediction on the clean data. Classifiers: the share of
// unchanged labels and, when every model has predict_proba, minus the mean
// total-variation distance of the probabilities; regressors: minus the mean
// absolute change and R^2 against the clean prediction.
#pragma once

#include <pybind11/pybind11.h>

namespace agreement_names {

namespace py = pybind11;

inline py::list of(const py::iterable& estimators) {
    py::object is_classifier = py::module_::import("sklearn.base").attr("is_classifier");
    bool classifier = false, proba = true;
    for (py::handle est : estimators) {
        classifier = py::cast<bool>(is_classifier(est));
        proba = proba && py::hasattr(est, "predict_proba");
    }
    py::list names;
    if (classifier) {
        names.append(py::str("label_agreement"));
        if (proba) names.append(py::str("neg_mean_proba_shift"));
    } else {
        names.append(py::str("neg_mean_abs_change"));
        names.append(py::str("r2_to_clean"));
    }
    return names;
}

}  // namespace agreement_names
