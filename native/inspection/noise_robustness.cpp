// noise_robustness: scores of one or several models on noisy copies of X,
// on all samples and on the worst-served fractions.
#include <cmath>
#include <tuple>

#include "common/dask_input.hpp"
#include "common/progress_hook.hpp"
#include "inspection/dask_robustness.hpp"
#include "inspection/engine.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

constexpr const char* kDoc = R"(Score fitted models on noisy copies of X.

Gaussian noise of ``level * std`` (the feature's standard deviation, NaN
cells left out) is added to the chosen features, at each noise level,
``n_repeats`` times. Every model predicts every noisy copy once, and is
scored on all samples and on the worst-served fractions of the samples,
ranked by a per-sample loss on that copy.

Parameters
----------
estimator : estimator or dict of str to estimator
    One fitted estimator, or several by name. Several models see the same
    noisy copies.
X : {array-like, DataFrame} of shape (n_samples, n_features)
    The data. With a DataFrame, features are named by column and the
    columns not perturbed are passed on untouched.
y : array-like of shape (n_samples,)
    The targets.
features : list of str or int, default=None
    The features to perturb, by name or position. None means every numeric
    feature.
noise_levels : sequence of float, default=(0.0, 0.1, 0.2, 0.3, 0.4)
    The noise levels, as multiples of each feature's standard deviation.
n_repeats : int, default=10
    Noisy copies per level.
scoring : str, callable, list, tuple or dict, default=None
    As in scikit-learn: None uses the estimator's ``score``.
worst_fractions : sequence of float in (0, 1], default=None
    The fractions of worst-served samples; None means 0.1, 0.2, ..., 1.0.
sample_loss : callable, default=None
    ``sample_loss(y_true, y_pred)`` returning one loss per sample, with
    ``y_pred`` from ``predict_proba`` for classifiers that have it and
    ``predict`` otherwise. None: the squared error for regressors, the true
    class's log loss for classifiers.
n_jobs : int, default=None
    Noisy copies made and scored in parallel (threads).
random_state : int, Generator, RandomState or None, default=None
    The seed of the noise; numpy's global generator is never used.
sample_weight : array-like of shape (n_samples,), default=None
    Weights of the samples in every score.

Returns
-------
result : RobustnessResult
    The scores, by model and scorer.

Notes
-----
A worst fraction on which a scorer is undefined (for example one class
only) scores NaN, and one warning names the fraction.
)";

py::object constraints(rt::Scope& s) {
    py::module_ pv = py::module_::import("sklearn.utils._param_validation");
    py::module_ numbers = py::module_::import("numbers");
    py::object Interval = pv.attr("Interval"), Integral = numbers.attr("Integral");
    py::object scorers = pv.attr("StrOptions")(py::module_::import("builtins").attr("set")(
        py::module_::import("sklearn.metrics").attr("get_scorer_names")()));
    py::dict c;
    c["estimator"] = rt::list(pv.attr("HasMethods")(rt::list("predict")), py::module_::import("builtins").attr("dict"));
    c["X"] = rt::list("array-like");
    c["y"] = rt::list("array-like");
    c["features"] = rt::list("array-like", py::none());
    c["noise_levels"] = rt::list("array-like");
    c["noise_level"] = rt::list(pv.attr("Interval")(numbers.attr("Real"), 0, py::none(), "closed"_a = "left"));
    c["n_repeats"] = rt::list(Interval(Integral, 1, py::none(), "closed"_a = "left"));
    c["scoring"] = rt::list(scorers, py::module_::import("builtins").attr("callable"), py::module_::import("builtins").attr("list"),
                            py::module_::import("builtins").attr("tuple"), py::module_::import("builtins").attr("dict"), py::none());
    c["worst_fractions"] = rt::list("array-like", py::none());
    c["sample_loss"] = rt::list(py::module_::import("builtins").attr("callable"), py::none());
    c["n_jobs"] = rt::list(Integral, py::none());
    py::object random = py::module_::import("numpy").attr("random");
    c["random_state"] = rt::list(Interval(Integral, 0, py::none(), "closed"_a = "left"), random.attr("RandomState"),
                                 random.attr("Generator"), py::none());
    c["sample_weight"] = rt::list("array-like", py::none());
    (void)s;
    return c;
}

// The values of a sequence parameter, each checked to lie in a range.
std::vector<double> checked_values(rt::Scope& s, const py::object& v, const char* name, const char* caller,
                                   double lo, bool lo_open, double hi) {
    py::object np = s.g("np");
    py::object a;
    try {
        a = np.attr("asarray")(v, "dtype"_a = np.attr("float64"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        a = py::none();
    }
    std::vector<double> out;
    bool ok = !a.is_none() && rt::length(a.attr("shape")) == 1 && rt::length(a) > 0;
    if (ok) {
        for (auto item : a) out.push_back(item.cast<double>());
        for (double x : out) ok = ok && std::isfinite(x) && (lo_open ? x > lo : x >= lo) && x <= hi;
    }
    if (!ok) {
        std::string range = std::string(lo_open ? "(" : "[") + (lo == 0 ? "0" : "?") + ", " + (std::isinf(hi) ? "inf)" : "1]");
        py::object msg = py::str("The '{}' parameter of {} must be a non-empty sequence of floats in the range {}. Got {} instead.")
                             .format(name, caller, range, py::repr(v));
        PyErr_SetObject(s.g("InvalidParameterError").ptr(), msg.ptr());
        throw py::error_already_set();
    }
    return out;
}

}  // namespace

void check_parameters(rt::Scope& s, const char* caller, const py::dict& params) {
    py::dict all = constraints(s);
    py::dict used;
    for (auto item : params) used[item.first] = all[item.first];
    py::module_::import("sklearn.utils._param_validation").attr("validate_parameter_constraints")(used, params, "caller_name"_a = caller);
    // joblib gives n_jobs=0 no meaning.
    if (params.contains("n_jobs") && !params["n_jobs"].is_none() && py::int_(params["n_jobs"]).cast<long long>() == 0) {
        py::object msg = py::str("The 'n_jobs' parameter of {} must be a non-zero int or None. Got 0 instead.").format(caller);
        PyErr_SetObject(s.g("InvalidParameterError").ptr(), msg.ptr());
        throw py::error_already_set();
    }
}

std::vector<double> sequence_parameter(rt::Scope& s, const py::object& v, const char* name, const char* caller,
                                       double lo, bool lo_open, double hi) {
    return checked_values(s, v, name, caller, lo, lo_open, hi);
}

namespace {

py::object noise_robustness(rt::Scope& s, py::object estimator, py::object X, py::object y, py::object features,
                            py::object noise_levels, py::object n_repeats, py::object scoring,
                            py::object worst_fractions, py::object sample_loss, py::object n_jobs,
                            py::object random_state, py::object sample_weight) {
    const char* caller = "noise_robustness";
    py::dict params("estimator"_a = estimator, "X"_a = X, "y"_a = y, "features"_a = features,
                    "noise_levels"_a = noise_levels, "n_repeats"_a = n_repeats, "scoring"_a = scoring,
                    "worst_fractions"_a = worst_fractions, "sample_loss"_a = sample_loss, "n_jobs"_a = n_jobs,
                    "random_state"_a = random_state, "sample_weight"_a = sample_weight);
    check_parameters(s, caller, params);
    std::vector<double> levels = sequence_parameter(s, noise_levels, "noise_levels", caller, 0.0, false, INFINITY);
    std::vector<double> fractions = worst_fractions.is_none()
        ? std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0}
        : sequence_parameter(s, worst_fractions, "worst_fractions", caller, 0.0, true, 1.0);
    const std::size_t R = n_repeats.cast<std::size_t>(), L = levels.size(), F = fractions.size();
    if (F > 255) {
        PyErr_SetObject(s.g("InvalidParameterError").ptr(),
                        py::str("The 'worst_fractions' parameter of noise_robustness must hold at most 255 fractions. Got {}.").format(F).ptr());
        throw py::error_already_set();
    }

    // Dask input: a Dask X runs on the workers; a Dask y or weights with numpy X are computed once.
    if (dask_input::is_dask(X)) return dask_noise_robustness(s, estimator, X, y, features, levels, R, scoring, fractions, sample_loss, random_state, sample_weight);
    std::tie(y, sample_weight) = dask_input::concrete_pair(y, sample_weight);
    auto plan = std::make_shared<Plan>();
    prepare(s, *plan, estimator, X, y, features, sample_weight, scoring, sample_loss, caller);
    plan->seed = seed_of(s, random_state);
    const std::size_t n = plan->in.n, M = plan->models.size(), S = py::len(plan->scorer_names);
    std::vector<std::size_t> counts;
    for (double f : fractions) counts.push_back(std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(f * static_cast<double>(n) - 1e-9))));

    py::object np = s.g("np");
    // Result arrays [model][scorer].
    std::vector<py::object> scores(M * S), worst(M * S);
    for (auto& a : scores) a = np.attr("full")(py::make_tuple(L, R), NAN);
    for (auto& a : worst) a = np.attr("full")(py::make_tuple(L, F, R), NAN);
    py::dict baseline;
    std::vector<double> all, w;
    for (std::size_t m = 0; m < M; ++m) {
        py::dict b;
        score_copy(s, *plan, plan->models[m], plan->in.frame ? plan->in.X : py::object(np.attr("asarray")(plan->in.X)), {}, all, w);
        for (std::size_t j = 0; j < S; ++j) b[plan->scorer_names[j]] = py::float_(all[j]);
        baseline[plan->models[m].name] = b;
    }

    // One task per repeat: its draw serves every level and model.
    // The arrays a finished repeat leaves behind (its draw, its last copy),
    // when nothing else holds them, wait in two pools for the next repeat,
    // so that each worker writes the same pages again.
    py::list holder = rt::list(py::list(py::cast(scores)), py::list(py::cast(worst)), py::list(), py::list());
    py::capsule cap(new std::shared_ptr<Plan>(plan), [](void* p) { delete static_cast<std::shared_ptr<Plan>*>(p); });
    py::object task = s.def("repeat_task", {"r"}, rt::captures(cap, holder, py::cast(levels), py::cast(counts)),
        [](rt::Scope& t, const py::capsule& c, const py::list& h, const py::list& lv, const py::list& cn, py::object r) {
            const Plan& p = **static_cast<std::shared_ptr<Plan>*>(c.get_pointer());
            const std::size_t rep = r.cast<std::size_t>();
            std::vector<std::size_t> cnt = cn.cast<std::vector<std::size_t>>();
            std::vector<double> lev = lv.cast<std::vector<double>>();
            py::list sc = h[0], wo = h[1], draws = h[2], copies = h[3];
            auto take = [](py::list& pool) { return py::len(pool) ? py::object(pool.attr("pop")()) : py::object(py::none()); };
            auto give = [](py::list& pool, py::object& a) {
                if (a && Py_REFCNT(a.ptr()) == 1) pool.append(a);
                a = py::object();
            };
            const std::size_t S2 = py::len(p.scorer_names), F2 = cnt.size();
            // One draw shared by the levels, unless it is too large to keep: then
            // each copy draws its blocks again (the same numbers).
            const std::size_t draw_bytes = p.in.n * p.k * sizeof(double);
            const std::size_t keep = py::int_(t.g("_KEEP_DRAW_BYTES")).cast<std::size_t>();
            py::object z = draw_bytes <= keep ? draw(t, p, rep, take(draws)) : py::object(py::none());
            std::vector<double> a, b;
            py::object spare = p.in.frame ? py::object(py::none()) : take(copies);
            for (std::size_t l = 0; l < lev.size(); ++l) {
                std::vector<double> scale(p.k);
                for (std::size_t q = 0; q < p.k; ++q) scale[q] = lev[l] * p.in.sd[q];
                // The last copy's array is written again when nothing but this
                // task holds it any more (no model kept it).
                py::object into = spare && Py_REFCNT(spare.ptr()) == 1 ? spare : py::object(py::none());
                spare = py::object();
                py::object copy = noisy_copy(t, p, z, scale, rep, into);
                for (std::size_t m = 0; m < p.models.size(); ++m) {
                    score_copy(t, p, p.models[m], copy, cnt, a, b);
                    for (std::size_t j = 0; j < S2; ++j) {
                        View v(sc[m * S2 + j], PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
                        v.data<double>()[l * static_cast<std::size_t>((*v).shape[1]) + rep] = a[j];
                        View u(wo[m * S2 + j], PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
                        const std::size_t RR = static_cast<std::size_t>((*u).shape[2]);
                        for (std::size_t f = 0; f < F2; ++f) u.data<double>()[(l * F2 + f) * RR + rep] = b[j * F2 + f];
                    }
                }
                if (!p.in.frame) spare = std::move(copy);
            }
            give(draws, z);
            give(copies, spare);
            return py::none();
        });
    auto bar = progress_hook::open("noise_robustness", "repeats", [&] { return py::int_(R); });
    run_repeats(s, task, R, n_jobs, bar);

    // Undefined scores on worst fractions: one warning per fraction.
    for (std::size_t f = 0; f < F; ++f) {
        py::list which;
        for (std::size_t i = 0; i < M * S; ++i) {
            py::object slice = worst[i][py::make_tuple(rt::colon(), py::int_(f), rt::colon())];
            if (rt::truth(np.attr("isnan")(slice).attr("any")())) {
                py::object name = plan->scorer_names[i % S];
                if (!rt::truth(which.attr("__contains__")(name))) which.append(name);
            }
        }
        if (py::len(which)) {
            std::string names;
            for (std::size_t i = 0; i < py::len(which); ++i) names += (i ? ", " : "") + py::repr(which[i]).cast<std::string>();
            s.g("warnings").attr("warn")(py::str("The scorer {} is undefined on the worst fraction {} of the samples "
                                                 "for some noisy copies (for example one class only); those scores are NaN.")
                                             .format(names, py::float_(fractions[f])),
                                         py::module_::import("sklearn.exceptions").attr("UndefinedMetricWarning"));
        }
    }

    py::dict sd, wd;
    py::list model_names;
    for (std::size_t m = 0; m < M; ++m) {
        py::dict a, b;
        for (std::size_t j = 0; j < S; ++j) {
            a[plan->scorer_names[j]] = scores[m * S + j];
            b[plan->scorer_names[j]] = worst[m * S + j];
        }
        sd[plan->models[m].name] = a;
        wd[plan->models[m].name] = b;
        model_names.append(plan->models[m].name);
    }
    py::object result = s.g("RobustnessResult")(
        "model_names"_a = model_names, "scorer_names"_a = py::list(plan->scorer_names),
        "feature_names"_a = py::list(plan->in.feature_names), "noise_levels"_a = np.attr("asarray")(py::cast(levels), "dtype"_a = np.attr("float64")),
        "worst_fractions"_a = np.attr("asarray")(py::cast(fractions), "dtype"_a = np.attr("float64")),
        "n_repeats"_a = py::int_(R), "random_state"_a = plan->seed, "n_samples"_a = py::int_(n),
        "baseline_scores"_a = baseline, "scores"_a = sd, "worst_scores"_a = wd);
    bar.finish();
    return result;
}

}  // namespace

py::object make_noise_robustness(const rt::Module& m) {
    return m.function({"noise_robustness",
                       {"estimator", "X", "y", "*", "features", "noise_levels", "n_repeats", "scoring", "worst_fractions",
                        "sample_loss", "n_jobs", "random_state", "sample_weight"},
                       py::make_tuple(py::none(), py::make_tuple(0.0, 0.1, 0.2, 0.3, 0.4), 10, py::none(), py::none(),
                                      py::none(), py::none(), py::none(), py::none()),
                       kDoc, 40},
                      noise_robustness);
}

}  // namespace inspection
