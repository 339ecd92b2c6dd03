// The models of noise_robustness and noise_sensitivity, their scorers, and
// y and the weights as each model reads them, checked before any prediction.
#include <algorithm>
#include <cmath>

#include "common/model_name.hpp"
#include "inspection/scoring.hpp"

namespace inspection {

using namespace pybind11::literals;

namespace {

[[noreturn]] void parameter_error(rt::Scope& s, const std::string& message) {
    PyErr_SetObject(s.g("InvalidParameterError").ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

// The first response method of `wanted` that the estimator has.
std::string available(const py::object& est, const py::object& wanted) {
    py::list names;
    if (py::isinstance<py::str>(wanted)) names.append(wanted);
    else for (auto w : wanted) names.append(w);
    for (auto w : names) {
        if (py::hasattr(est, w.cast<std::string>().c_str())) return w.cast<std::string>();
    }
    return names[0].cast<std::string>();
}

// Whether the estimator's score is scikit-learn's accuracy or R^2.
// (The methods compared as the classes hold them: Pipeline's score is a
// descriptor that makes a new object at every lookup.)
bool plain_score(const py::object& est) {
    py::object statically = py::module_::import("inspect").attr("getattr_static");
    py::object fn = statically(py::type::of(est), "score", py::none());
    py::module_ base = py::module_::import("sklearn.base");
    py::module_ pipe = py::module_::import("sklearn.pipeline");
    if (fn.is(statically(base.attr("ClassifierMixin"), "score")) || fn.is(statically(base.attr("RegressorMixin"), "score"))) {
        return true;
    }
    if (fn.is(statically(pipe.attr("Pipeline"), "score"))) return plain_score(est.attr("steps")[py::int_(-1)][py::int_(1)]);
    return false;
}

ScorerUse use_of(rt::Scope& s, const Model& m, const py::object& given) {
    const std::size_t n_classes = m.classifier ? static_cast<std::size_t>(rt::length(m.classes)) : 0;
    if (given.is_none()) {
        if (plain_score(m.est)) return {m.classifier ? Kind::accuracy : Kind::r2, py::none(), "predict"};
        return {Kind::est_score, py::none(), ""};
    }
    if (py::isinstance<py::str>(given)) {
        const std::string name = given.cast<std::string>();
        // The native regression scores read a regressor's predictions; a
        // classifier's labels go to scikit-learn's scorer.
        if (!m.classifier && name == "r2") return {Kind::r2, py::none(), "predict"};
        if (!m.classifier && name == "neg_mean_squared_error") return {Kind::mse, py::none(), "predict"};
        if (!m.classifier && name == "neg_mean_absolute_error") return {Kind::mae, py::none(), "predict"};
        if (m.classifier && name == "accuracy") return {Kind::accuracy, py::none(), "predict"};
        if (m.classifier && name == "neg_log_loss") return {Kind::log_loss, py::none(), "predict_proba"};
        if (m.classifier && name == "roc_auc" && n_classes == 2) {
            return {Kind::roc_auc, py::none(), available(m.est, py::make_tuple("decision_function", "predict_proba"))};
        }
        py::object scorer = s.g("get_scorer")(given);
        return {Kind::score_func, scorer, available(m.est, scorer.attr("_response_method"))};
    }
    py::object scorer_type = py::module_::import("sklearn.metrics._scorer").attr("_Scorer");
    if (py::isinstance(given, scorer_type)) {
        return {Kind::score_func, given, available(m.est, given.attr("_response_method"))};
    }
    return {Kind::callable, given, ""};
}

// scikit-learn's check of a scorer's pos_label against a binary model's classes_.
void check_pos_label(const Model& m, const ScorerUse& u) {
    if (u.kind != Kind::score_func || !m.classifier || rt::length(m.classes) != 2) return;
    py::object pos_label = u.scorer.attr("_get_pos_label")();
    if (pos_label.is_none() || py::list(m.classes.attr("tolist")()).contains(pos_label)) return;
    rt::raise(PyExc_ValueError, py::str("pos_label={} is not a valid label: It should be one of {}")
                                    .format(pos_label, m.classes).cast<std::string>());
}

// The name of the default scorer: what every model's score is, else "score".
py::str default_name(const Named& named) {
    bool plain = true, classifier = false;
    for (auto& [name, est] : named) {
        plain = plain && plain_score(est);
        classifier = rt::truth(py::module_::import("sklearn.base").attr("is_classifier")(est));
    }
    if (!plain) return py::str("score");
    return py::str(classifier ? "accuracy" : "r2");
}

}  // namespace

// The scorers by name: a list or tuple names its strings as they are and its
// callables by __name__; a dict names them by key.
std::vector<py::object> scorer_entries(rt::Scope& s, Plan& plan, const Named& named, const py::object& scoring,
                                       const char* caller) {
    std::vector<py::object> given;
    if (scoring.is_none() || py::isinstance<py::str>(scoring) ||
        (PyCallable_Check(scoring.ptr()) && !py::isinstance<py::dict>(scoring))) {
        plan.scorer_names.append(py::isinstance<py::str>(scoring) ? py::str(scoring) : default_name(named));
        given.push_back(scoring);
        return given;
    }
    if (rt::length(scoring) == 0) {
        parameter_error(s, std::string("The 'scoring' parameter of ") + caller +
                               " must be a str, a callable, None or a non-empty list, tuple or dict. Got " +
                               py::repr(scoring).cast<std::string>() + " instead.");
    }
    const bool by_key = py::isinstance<py::dict>(scoring);
    for (auto item : scoring) {
        py::object entry = by_key ? py::object(scoring[item]) : py::reinterpret_borrow<py::object>(item);
        py::object name = py::reinterpret_borrow<py::object>(item);
        if (!by_key && !py::isinstance<py::str>(entry)) {
            if (!PyCallable_Check(entry.ptr())) {
                parameter_error(s, std::string("The 'scoring' parameter of ") + caller +
                                       " must hold scorer names or callables. Got " + py::repr(entry).cast<std::string>() + ".");
            }
            name = py::hasattr(entry, "__name__") ? py::str(entry.attr("__name__")) : py::str(py::repr(entry));
        }
        if (plan.scorer_names.contains(name)) {
            parameter_error(s, std::string("The 'scoring' parameter of ") + caller + " names the scorer " +
                                   py::repr(name).cast<std::string>() + " twice.");
        }
        plan.scorer_names.append(name);
        given.push_back(entry);
    }
    return given;
}

namespace {

std::vector<std::int64_t> int64s(rt::Scope& s, const py::object& v) {
    py::object np = s.g("np");
    // Aligned too: a y that reached a Dask worker may sit at any address.
    py::object a = np.attr("require")(np.attr("ascontiguousarray")(v, "dtype"_a = np.attr("int64")), py::none(), py::make_tuple("C", "A"));
    rt::BufferView view(a, PyBUF_C_CONTIGUOUS);
    const std::int64_t* p = view.data<std::int64_t>();
    return std::vector<std::int64_t>(p, p + (*view).len / static_cast<Py_ssize_t>(sizeof(std::int64_t)));
}

// Adds a line to the error being raised and raises it again.
[[noreturn]] void rethrow_with_note(py::error_already_set& e, const std::string& note) {
    py::object value = e.value();
    if (py::hasattr(value, "add_note")) {
        value.attr("add_note")(note);
    } else {
        // Before Python 3.11: the notes kept where add_note keeps them.
        py::list notes = py::hasattr(value, "__notes__") ? py::list(value.attr("__notes__")) : py::list();
        notes.append(py::str(note));
        value.attr("__notes__") = notes;
    }
    throw;
}

// y against a classifier's classes_, as scikit-learn's classification
// metrics check it: a binary or multiclass target of the same label types.
void check_labels(rt::Scope&, const Model& m, const py::object& y) {
    py::module_ multiclass = py::module_::import("sklearn.utils.multiclass");
    try {
        const std::string target = py::str(multiclass.attr("type_of_target")(y, "input_name"_a = "y_true")).cast<std::string>();
        if (target != "binary" && target != "multiclass") {
            const std::string of = py::str(multiclass.attr("type_of_target")(m.classes)).cast<std::string>();
            rt::raise(PyExc_ValueError, "Classification metrics can't handle a mix of " + target + " and " + of + " targets");
        }
        multiclass.attr("unique_labels")(y, m.classes);
    } catch (py::error_already_set& e) {
        rethrow_with_note(e, "(y checked against the classes_ of the model " + py::repr(m.name).cast<std::string>() + ")");
    }
}

// The loss of the worst-served samples: on the response the scorers read.
void choose_loss(Model& m, const Plan& plan) {
    if (!m.classifier) {
        m.loss = Loss::squared;
        m.loss_method = "predict";
        return;
    }
    bool proba = false, decision = false, labels = false;
    for (auto& u : m.scorers) {
        proba = proba || u.response == "predict_proba";
        decision = decision || u.response == "decision_function";
        labels = labels || u.response == "predict";
    }
    if (!plan.sample_loss.is_none() || (!proba && !decision && !labels)) {
        m.loss_method = py::hasattr(m.est, "predict_proba") ? "predict_proba" : "predict";
        m.loss = m.loss_method == "predict" ? Loss::zero_one : Loss::log_loss;
        return;
    }
    m.loss = proba ? Loss::log_loss : decision ? Loss::margin : Loss::zero_one;
    m.loss_method = proba ? "predict_proba" : decision ? "decision_function" : "predict";
}

bool reads_target(const Plan& plan) {
    for (auto& m : plan.models) {
        if (m.classifier) continue;
        if (plan.ranks_worst && plan.sample_loss.is_none()) return true;
        for (auto& u : m.scorers) if (u.kind == Kind::r2 || u.kind == Kind::mse || u.kind == Kind::mae) return true;
    }
    return false;
}

// y as the models' scores read it: one value or label per sample.
void require_one_dimensional(const Plan& plan, const char* caller) {
    if (rt::length(plan.y.attr("shape")) == 1) return;
    rt::raise(PyExc_ValueError, std::string("y of ") + caller + " must be one-dimensional, one target per sample; got an array of shape " +
                                    py::str(plan.y.attr("shape")).cast<std::string>() + ". Pass a 1d array or a Series (for a column, y.ravel()).");
}

// A regressor's y in numbers, as its scores read it: the conversion's own
// error, said of y and the model.
void require_numbers(rt::Scope& s, const Plan& plan, const char* caller) {
    const std::string k = plan.y.attr("dtype").attr("kind").cast<std::string>();
    if (k != "O" && k != "U" && k != "S") return;
    try {
        float_array(s, plan.y);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        const std::string why = py::str(e.value()).cast<std::string>();
        for (auto& m : plan.models) {
            if (m.classifier) continue;
            rt::raise(PyExc_ValueError, std::string("y of ") + caller + " must hold numbers for the regressor " +
                                            py::repr(m.name).cast<std::string>() + "; its dtype is " +
                                            py::str(plan.y.attr("dtype")).cast<std::string>() + " (" + why +
                                            "). Pass the numeric target the model predicts.");
        }
    }
}

void check_weights(rt::Scope& s, Plan& plan, const py::object& X, const py::object& sample_weight) {
    if (sample_weight.is_none()) {
        plan.w = py::none();
        return;
    }
    py::object validation = py::module_::import("sklearn.utils.validation");
    plan.w = float_array(s, validation.attr("_check_sample_weight")(sample_weight, X));
    plan.w_vals = doubles_of(s, plan.w);
}

// A model as it is given: its name, the names it was fitted on, its classes_.
Model bare_model(rt::Scope& s, const py::object& name, const py::object& est) {
    Model m;
    m.est = est;
    m.name = name;
    m.names_in = py::hasattr(est, "feature_names_in_") ? py::object(py::list(est.attr("feature_names_in_"))) : py::object(py::none());
    m.classifier = rt::truth(s.g("is_classifier")(est));
    if (m.classifier) m.classes = s.g("np").attr("asarray")(est.attr("classes_"));
    return m;
}

// Without y: each model's clean prediction stands for y, and the first
// model's is what the responses' lengths are checked against.
void unlabeled_models(rt::Scope& s, Plan& plan, const Named& named) {
    bool any_regressor = false, any_classifier = false;
    for (auto& [name, est] : named) {
        Model m = bare_model(s, name, est);
        (m.classifier ? any_classifier : any_regressor) = true;
        read_clean(s, plan, m);
        plan.models.push_back(std::move(m));
    }
    if (any_classifier && any_regressor) rt::raise(PyExc_ValueError, "The models compared must all be classifiers or all regressors.");
    plan.y = plan.models[0].y_clean;
}

}  // namespace

// y as positions in the model's labels: classes_ in their own order, then the
// labels of y outside them. Labels are matched by equality.
void read_labels(rt::Scope& s, Model& m, const py::object& y) {
    py::object pd = s.g("pd");
    py::object index = pd.attr("Index")(py::list(m.classes.attr("tolist")()), "dtype"_a = "object");
    py::object codes = index.attr("get_indexer")(y);
    py::object outside = pd.attr("unique")(y[rt::compare_eq(codes, py::int_(-1))]);
    m.labels = index.attr("append")(pd.attr("Index")(py::list(outside.attr("tolist")()), "dtype"_a = "object"));
    m.y_codes = int64s(s, m.labels.attr("get_indexer")(y));
    if (rt::length(m.classes) != 2) return;
    m.y_pos.reserve(m.y_codes.size());
    for (auto c : m.y_codes) m.y_pos.push_back(c == 1 ? 1 : 0);
    if (rt::length(outside) == 0) return;
    // A label outside a binary model's classes is neither class: the scores
    // that read its probability or margin have no value for it.
    for (auto& u : m.scorers) {
        if (u.kind == Kind::roc_auc || u.kind == Kind::log_loss) {
            rt::raise(PyExc_ValueError, "y holds labels that the model " + py::repr(m.name).cast<std::string>() +
                                            " was not fitted on (" + py::str(outside).cast<std::string>() +
                                            "; its classes_ are " + py::str(m.classes).cast<std::string>() +
                                            "), which its scores by probability cannot rank.");
        }
    }
}

Named named_models(rt::Scope& s, const py::object& estimator, const char* caller) {
    Named named;
    if (py::isinstance<py::dict>(estimator)) {
        if (rt::length(estimator) == 0) rt::raise(PyExc_ValueError, std::string("estimator of ") + caller + " is an empty dict");
        for (auto item : py::reinterpret_borrow<py::dict>(estimator)) {
            named.emplace_back(py::str(item.first), py::reinterpret_borrow<py::object>(item.second));
        }
    } else {
        named.emplace_back(model_name::of(estimator), estimator);
    }
    for (auto& [name, est] : named) s.g("check_is_fitted")(est);
    return named;
}

Model model_of(rt::Scope& s, const Plan& plan, const py::object& name, const py::object& est,
               const std::vector<py::object>& given) {
    Model m = bare_model(s, name, est);
    for (auto& g : given) m.scorers.push_back(use_of(s, m, g));
    // With a negative weight scikit-learn's ROC curve need not be monotonic,
    // and its roc_auc then raises: its own scorer scores (or refuses) them.
    const bool negative = std::any_of(plan.w_vals.begin(), plan.w_vals.end(), [](double v) { return v < 0; });
    for (auto& u : m.scorers) {
        if (u.kind != Kind::roc_auc || !negative) continue;
        py::object scorer = s.g("get_scorer")("roc_auc");
        u = {Kind::score_func, scorer, available(m.est, scorer.attr("_response_method"))};
    }
    for (auto& u : m.scorers) check_pos_label(m, u);
    choose_loss(m, plan);
    return m;
}

void read_model_target(rt::Scope& s, const Plan& plan, Model& m, const char* caller, bool codes) {
    if (!m.classifier) return;
    check_labels(s, m, plan.y);
    require_one_dimensional(plan, caller);
    if (codes) read_labels(s, m, plan.y);
}

void read_regression_target(rt::Scope& s, Plan& plan, const char* caller) {
    bool any_regressor = false, any_classifier = false;
    for (auto& m : plan.models) (m.classifier ? any_classifier : any_regressor) = true;
    if (any_classifier && any_regressor) rt::raise(PyExc_ValueError, "The models compared must all be classifiers or all regressors.");
    if (!any_regressor) return;
    require_one_dimensional(plan, caller);
    require_numbers(s, plan, caller);
    if (reads_target(plan)) {
        plan.y_num = doubles_in_place(s, plan.y);
        check_finite(s, plan.y_num.array);
    }
}

void prepare_models(rt::Scope& s, Plan& plan, const Named& named, const py::object& X, const py::object& y,
                    const py::object& sample_weight, const py::object& scoring, const py::object& sample_loss) {
    py::object np = s.g("np");
    const char* caller = plan.ranks_worst ? "noise_robustness" : "noise_sensitivity";
    plan.unlabeled = y.is_none();
    if (plan.unlabeled) refuse_label_needs(s, scoring, sample_loss, caller);
    plan.y = plan.unlabeled ? py::object(py::none()) : py::object(np.attr("asarray")(y));
    check_weights(s, plan, X, sample_weight);
    plan.sample_loss = sample_loss;
    if (plan.unlabeled) {
        unlabeled_names(s, plan, named);
        unlabeled_models(s, plan, named);
        return;
    }
    const std::vector<py::object> given = scorer_entries(s, plan, named, scoring, caller);
    for (auto& [name, est] : named) {
        Model m = model_of(s, plan, name, est, given);
        read_model_target(s, plan, m, caller, true);
        plan.models.push_back(std::move(m));
    }
    read_regression_target(s, plan, caller);
}

}  // namespace inspection
