// Stability without labels (y=None): each model's prediction on the clean
// data stands for y, and the scores say how far the noisy predictions moved
// from it. Classifiers: the share of unchanged labels and, with
// predict_proba, minus the mean total-variation distance of the
// probabilities; regressors: minus the mean absolute change and R^2 against
// the clean prediction.
#include "common/agreement_names.hpp"
#include "inspection/scoring.hpp"

namespace inspection {

using namespace pybind11::literals;

void refuse_label_needs(rt::Scope&, const py::object& scoring, const py::object& sample_loss, const char* caller) {
    const std::string what = !scoring.is_none() ? "scoring=" + py::repr(scoring).cast<std::string>()
                                                : "a sample_loss";
    if (scoring.is_none() && sample_loss.is_none()) return;
    rt::raise(PyExc_ValueError, std::string(caller) + " got " + what + " with y=None: " +
                                    (scoring.is_none() ? "a sample loss" : "a scorer") +
                                    " compares the model's output with labels. Without y the scores are the "
                                    "agreement with the model's own prediction on the clean data (classifiers: "
                                    "'label_agreement' and, with predict_proba, 'neg_mean_proba_shift'; regressors: "
                                    "'neg_mean_abs_change' and 'r2_to_clean'); pass y to use " +
                                    (scoring.is_none() ? "sample_loss." : "scoring."));
}

void unlabeled_names(rt::Scope&, Plan& plan, const Named& named) {
    py::list estimators;
    for (auto& [name, est] : named) estimators.append(est);
    for (auto name : agreement_names::of(estimators)) plan.scorer_names.append(name);
}

namespace {

ScorerUse use_named(const std::string& name) {
    if (name == "label_agreement") return {Kind::accuracy, py::none(), "predict"};
    if (name == "neg_mean_proba_shift") return {Kind::proba_shift, py::none(), "predict_proba"};
    if (name == "neg_mean_abs_change") return {Kind::mae, py::none(), "predict"};
    return {Kind::r2, py::none(), "predict"};
}

// A response of the model to the clean data, one row per sample.
py::object clean_response(rt::Scope& s, const Plan& plan, const Model& m, const py::object& xin,
                          const std::string& method) {
    py::object out = response_of(s, plan, m, method, xin);
    s.g("check_consistent_length")(xin, out);
    return out;
}

}  // namespace

void read_clean(rt::Scope& s, const Plan& plan, Model& m) {
    py::object np = s.g("np");
    py::object clean = plan.in.frame ? plan.in.X : py::object(np.attr("asarray")(plan.in.X));
    py::object xin = model_input(s, m, plan, own_input(s, plan, clean));
    for (auto name : plan.scorer_names) m.scorers.push_back(use_named(name.cast<std::string>()));
    m.y_clean = clean_response(s, plan, m, xin, "predict");
    if (!m.classifier) {
        m.clean_num = doubles_in_place(s, m.y_clean);
        check_finite(s, m.clean_num.array);
        m.loss = Loss::squared;
        m.loss_method = "predict";
        return;
    }
    read_labels(s, m, m.y_clean);
    const bool proba = py::len(plan.scorer_names) > 1;
    if (proba) {
        py::object p = float_array(s, clean_response(s, plan, m, xin, "predict_proba"));
        check_finite(s, p);
        m.clean_proba = doubles_of(s, p);
    }
    // The worst-served samples: those whose probabilities moved most, or
    // whose label changed.
    m.loss = proba ? Loss::proba_shift : Loss::zero_one;
    m.loss_method = proba ? "predict_proba" : "predict";
}

}  // namespace inspection
