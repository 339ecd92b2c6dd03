// noise_sensitivity: the cost of noise in each feature alone, in the shape
// of permutation_importance's result.
#include <tuple>

#include "common/dask_input.hpp"
#include "common/progress_hook.hpp"
#include "inspection/dask_frames.hpp"
#include "inspection/dask_robustness.hpp"
#include "inspection/engine.hpp"
#include "inspection/noise_kinds.hpp"
#include "inspection/scoring.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

// Measures how far a fitted model's score falls when noise is added to one feature at a time.
// noise_sensitivity checks its arguments, fills one Plan, scores the clean data as the baseline,
// and then hands run_repeats a Python task that handles one repeat per call. Each call goes
// through the features in turn on a working copy: perturb, score, restore. The calls share the
// Plan for reading and one result array per scorer for writing, and the arrays are summarised only
// after run_repeats has returned.
constexpr const char* kDoc = R"(Rank the features by how much noise in each alone costs the model.

Each feature in turn gets noise of its kind (by default Gaussian noise of
``noise_level * std``, its standard deviation over its finite cells, for a
numeric column, and a swap of categories for any other), ``n_repeats`` times, and the
model is scored on the noisy copy. The model receives an array as a
read-only view and a DataFrame as a copy of its own, so that no write of
the model's reaches X or a later copy.

Parameters
----------
estimator : estimator
    A fitted estimator.
X : {array-like, DataFrame} of shape (n_samples, n_features)
    The data.
y : array-like of shape (n_samples,) or None, default=None
    The targets. None scores the agreement with the model's own prediction
    on the clean data (no labels needed, and no ``scoring``): classifiers
    ``"label_agreement"``, the share of samples whose predicted label is
    unchanged, and, with ``predict_proba``, ``"neg_mean_proba_shift"``,
    minus the mean total-variation distance of the probabilities (read as
    float64) from the clean ones (greater is better, as scikit-learn's ``neg_*`` scorers);
    regressors ``"neg_mean_abs_change"``, minus the mean absolute change of
    the prediction, and ``"r2_to_clean"``, R^2 of the noisy prediction
    against the clean one.
features : list of str or int, default=None
    The features to perturb; None means every column (with one
    ``noise_kind`` for all, every column it applies to).
noise_kind : {"gaussian", "swap", "missing", "resample"}, callable or dict, default=None
    The noise of each feature, one kind for all or a dict from feature to
    kind, as in ``noise_robustness``. None: numeric columns get
    "gaussian", every other column "swap".
noise_level : float, default=0.2
    The noise: a multiple of each feature's standard deviation for
    "gaussian", a probability (at most 1) for the other kinds.
n_repeats : int, default=10
    Noisy copies per feature.
scoring : str, callable, list, tuple or dict, default=None
    As in scikit-learn: None uses the estimator's ``score`` (named ``"r2"``
    or ``"accuracy"`` where it is scikit-learn's, else ``"score"``). A list
    or tuple may hold callables, named by their ``__name__``; it must not be
    empty. Each copy costs one call per response method the scorers read,
    and a scorer's error is raised.
n_jobs : int, default=None
    Copies made and scored in parallel (threads): the repeats, each split
    into groups of features where the threads do not divide the repeats,
    and the clean rows scored beside them (first, on one thread).
random_state : int, Generator, RandomState or None, default=None
    The seed of the noise; numpy's global generator is never used.
sample_weight : array-like of shape (n_samples,), default=None
    Weights of the samples in every score.
max_samples : int or float, default=None
    The rows to rank the features on, as in ``permutation_importance``: an
    int is a number of rows, a float in (0.0, 1.0] a share of them; None
    means every row. The rows are drawn without replacement from a stream
    of ``random_state`` of their own and kept in X's order; each repeat's
    noise is then drawn for them as for an X of that many rows.

Returns
-------
result : Bunch or dict of Bunch
    ``importances_mean``, ``importances_std`` and ``importances`` (baseline
    score minus noisy score, n_features x n_repeats), ``baseline_score``,
    ``feature_names``, ``noise_kinds`` (each feature's kind, "callable"
    for a function) and ``noise_level``; with several scorers, and
    always with ``y=None``, a dict of such Bunches by scorer name.

Notes
-----
When X is an array that passes scikit-learn's finiteness check, every
perturbed feature gets Gaussian noise and max|x| + 40 * noise_level * (the
largest deviation) stays below the largest value of X's dtype (a standard
normal draw is below 14 in magnitude, so no sum overflows), the noisy
copies are finite too: a model that holds no other estimator (none among
its ``get_params(deep=True)`` values, so not a Pipeline or a
meta-estimator) then makes its responses to them under
``sklearn.config_context(assume_finite=True)``, in the thread that calls
it, and skips a check whose outcome is known. The results are the same bit
for bit; the scoring of the responses is checked as ever.
)";

// Where a caller of this thread already scored the model on the same clean
// rows with the same scorers (the report's robustness), those scores by
// scorer name; else null.
thread_local const py::dict* known_baseline = nullptr;

// The scores of the clean rows where a caller of this thread knows them all.
bool known_scores(const Plan& plan, std::vector<double>& base) {
    bool known = known_baseline != nullptr;
    for (py::handle name : plan.scorer_names) known = known && known_baseline->contains(name);
    if (!known) return false;
    for (py::handle name : plan.scorer_names) base.push_back((*known_baseline)[name].cast<double>());
    return true;
}

// The model's scores on the clean rows, by scorer, appended to slot.
py::object baseline_task(rt::Scope& t, const Plan& p, py::list slot) {
    py::object np = t.g("np");
    py::object clean = p.in.frame ? p.in.X : py::object(np.attr("asarray")(p.in.X));
    for (double v : score_copy(t, p, p.models[0], own_input(t, p, clean), {}).all) slot.append(py::float_(v));
    return py::int_(0);
}

// Task i: the features of group i % groups of repeat i / groups, each
// perturbed in turn in one working copy, their noisy scores written to
// scores ([scorer] of features x repeats). An array's working copy left by an
// earlier task (pool: (copy, its noisy feature) pairs) is taken up, its
// noisy feature put back in the pass that perturbs the first one here.
py::object feature_task(rt::Scope& t, const Plan& p, const py::list& scores, py::list pool, double lev,
                        std::size_t groups, std::size_t i) {
    const std::size_t rep = i / groups;
    const auto [first, last] = group_items(p.in.features.size(), groups, i % groups);
    // Each Gaussian feature's noise read from the block streams as it is
    // needed, so that no draw is kept beside the working copy; a later group
    // reads past the noise of the features before it.
    FeatureStreams streams = feature_streams(t, p, rep);
    py::object np = t.g("np");
    py::object scratch = np.attr("empty")(std::min(p.in.n, kScratchRows), "dtype"_a = np.attr("float64"));
    std::size_t before = 0;
    for (std::size_t q = 0; q < first; ++q) before += p.in.features[q].kind == NoiseKind::gaussian;
    skip_features(t, p, streams, before, scratch);
    py::object work;
    const Feature* dirty = nullptr;  // the feature the working copy holds noisy
    if (!p.in.frame && py::len(pool)) {
        py::tuple left = pool.attr("pop")();
        work = left[0];
        const auto at = left[1].cast<std::ptrdiff_t>();
        if (at >= 0) dirty = &p.in.features[static_cast<std::size_t>(at)];
    } else {
        work = working_copy(t, p);
    }
    for (std::size_t q = first; q < last; ++q) {
        const Feature& f = p.in.features[q];
        // An array's Gaussian feature is written in the same pass as the last
        // Gaussian feature is put back; anything else is put back first.
        const bool fused = !p.in.frame && f.kind == NoiseKind::gaussian && dirty && dirty->kind == NoiseKind::gaussian;
        if (dirty && !fused) clean_feature(t, p, work, *dirty);
        if (f.kind == NoiseKind::gaussian) {
            perturb_feature(t, p, work, f.slot, streams, scratch, lev * p.in.sd[f.slot],
                            fused ? static_cast<std::ptrdiff_t>(dirty->slot) : -1);
        } else {
            put_column(t, p, work, f, noisy_values(t, p, f, rep, lev, kind_draws(t, p, f, rep, lev)));
        }
        dirty = &f;
        // The model's writes reach no later copy: it gets a read-only view of
        // an array or a copy of a frame; a working copy the model kept is
        // left to it.
        py::object input = own_input(t, p, work);
        const std::vector<double> a = score_copy(t, p, p.models[0], input, {}).all;
        if (!p.in.frame && Py_REFCNT(input.ptr()) > 1) {
            work = working_copy(t, p);
            dirty = nullptr;
        }
        for (std::size_t j = 0; j < a.size(); ++j) {
            rt::BufferView v(scores[j], PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
            v.data<double>()[q * static_cast<std::size_t>((*v).shape[1]) + rep] = a[j];
        }
    }
    if (!p.in.frame && Py_REFCNT(work.ptr()) == 1) {
        const std::ptrdiff_t at = dirty ? dirty - p.in.features.data() : -1;
        pool.append(py::make_tuple(work, py::int_(at)));
    }
    return py::int_(last - first);
}

// The importances: the baseline score minus each noisy score, in place.
void importances_of(const std::vector<py::object>& imp, const std::vector<double>& base) {
    for (std::size_t j = 0; j < imp.size(); ++j) {
        rt::BufferView v(imp[j], PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
        double* d = v.data<double>();
        for (Py_ssize_t e = 0; e < (*v).shape[0] * (*v).shape[1]; ++e) d[e] = base[j] - d[e];
    }
}

py::object noise_sensitivity(rt::Scope& s, py::object estimator, py::object X, py::object y, py::object features,
                             py::object noise_kind, py::object noise_level, py::object n_repeats, py::object scoring, py::object n_jobs,
                             py::object random_state, py::object sample_weight, py::object max_samples) {
    const char* caller = "noise_sensitivity";
    py::dict params("estimator"_a = estimator, "X"_a = X, "y"_a = y, "features"_a = features,
                    "noise_kind"_a = noise_kind, "noise_level"_a = noise_level, "n_repeats"_a = n_repeats, "scoring"_a = scoring,
                    "n_jobs"_a = n_jobs, "random_state"_a = random_state, "sample_weight"_a = sample_weight,
                    "max_samples"_a = max_samples);
    check_parameters(s, caller, params);
    if (py::isinstance<py::dict>(estimator)) {
        PyErr_SetObject(s.g("InvalidParameterError").ptr(),
                        py::str("The 'estimator' parameter of noise_sensitivity must be an object implementing 'predict'. Got a dict instead.").ptr());
        throw py::error_already_set();
    }
    const double level = py::float_(noise_level).cast<double>();
    const std::size_t R = n_repeats.cast<std::size_t>();
    // Dask input: a Dask X runs on the workers; a Dask y or weights with numpy X are computed once.
    if (dask_input::is_dask(X)) {
        refuse_on_dask(s, y, noise_kind, max_samples, caller);
        refuse_mixed_features(s, X, features, caller);
        return dask_noise_sensitivity(s, estimator, X, y, features, level, R, scoring, random_state, sample_weight);
    }
    std::tie(y, sample_weight) = dask_input::concrete_pair(y, sample_weight);
    auto plan = std::make_shared<Plan>();
    plan->in.noise_kind = noise_kind;
    plan->ranks_worst = false;
    py::object seed = seed_of(s, random_state);
    py::object rows = sampled_rows(s, max_samples, X, seed, caller);
    prepare(s, *plan, estimator, rows_of(s, X, rows), rows_of(s, y, rows), features, rows_of(s, sample_weight, rows),
            scoring, py::none(), caller);
    check_probability_levels(s, plan->in, {level}, "noise_level", caller);
    allow_finite_copies(s, *plan, level);
    plan->seed = seed;
    py::object np = s.g("np");
    const std::size_t K = plan->in.features.size(), S = py::len(plan->scorer_names);
    // The baseline, unless known, is scored by a task of its own, the first,
    // beside the noisy copies.
    std::vector<double> base;
    const std::size_t lead = known_scores(*plan, base) ? 0 : 1;
    std::vector<py::object> imp(S);
    for (auto& a : imp) a = np.attr("full")(py::make_tuple(K, R), NAN);
    py::list holder = rt::list(py::list(py::cast(imp)), py::list(), py::list());
    py::capsule cap(new std::shared_ptr<Plan>(plan), [](void* p) { delete static_cast<std::shared_ptr<Plan>*>(p); });
    const std::size_t groups = repeat_groups(s, R, K, n_jobs, lead);
    py::object task = s.def("feature_task", {"i"},
        rt::captures(cap, holder, py::float_(level), py::int_(groups), py::int_(lead)),
        [](rt::Scope& t, const py::capsule& c, const py::list& h, const py::float_& lv, const py::int_& g,
           const py::int_& ld, py::object i) {
            const Plan& p = **static_cast<std::shared_ptr<Plan>*>(c.get_pointer());
            const std::size_t at = i.cast<std::size_t>(), first = ld.cast<std::size_t>();
            if (at < first) return baseline_task(t, p, h[1]);
            return feature_task(t, p, h[0], h[2], lv.cast<double>(), g.cast<std::size_t>(), at - first);
        });
    auto bar = progress_hook::open("noise_sensitivity", "copies", [&] { return py::int_(R * K); });
    run_repeats(s, task, R * groups + lead, n_jobs, bar);
    holder[2].attr("clear")();  // the copies the tasks left for one another
    if (lead) base = py::list(holder[1]).cast<std::vector<double>>();
    importances_of(imp, base);
    py::list kinds;
    for (const Feature& f : plan->in.features) kinds.append(py::str(kind_name(f.kind)));
    py::dict out;
    for (std::size_t j = 0; j < S; ++j) {
        out[plan->scorer_names[j]] = s.g("Bunch")(
            "importances_mean"_a = np.attr("mean")(imp[j], "axis"_a = 1),
            "importances_std"_a = np.attr("std")(imp[j], "axis"_a = 1), "importances"_a = imp[j],
            "baseline_score"_a = py::float_(base[j]), "feature_names"_a = py::list(plan->in.feature_names),
            "noise_kinds"_a = py::list(kinds), "noise_level"_a = py::float_(level));
    }
    bar.finish();
    // Without y, the agreement scores come by name, as several scorers do.
    if (!plan->unlabeled && (py::isinstance<py::str>(scoring) || scoring.is_none() || PyCallable_Check(scoring.ptr()))) {
        return out[plan->scorer_names[0]];
    }
    return out;
}

// noise_sensitivity of a model whose scores on the clean rows are known (a
// dict by scorer name): they are not scored again.
py::object with_baseline(rt::Scope& s, py::object estimator, py::object X, py::object y, py::object features,
                         py::object noise_kind, py::object noise_level, py::object n_repeats, py::object scoring,
                         py::object n_jobs, py::object random_state, py::object sample_weight, py::object max_samples,
                         py::object baseline) {
    if (baseline.is_none()) {
        return noise_sensitivity(s, estimator, X, y, features, noise_kind, noise_level, n_repeats, scoring, n_jobs,
                                 random_state, sample_weight, max_samples);
    }
    const py::dict known = baseline;
    const py::dict* outer = known_baseline;
    known_baseline = &known;
    py::object result;
    try {
        result = noise_sensitivity(s, estimator, X, y, features, noise_kind, noise_level, n_repeats, scoring, n_jobs,
                                   random_state, sample_weight, max_samples);
    } catch (...) {
        known_baseline = outer;
        throw;
    }
    known_baseline = outer;
    return result;
}

}  // namespace

py::object make_noise_sensitivity_known(const rt::Module& m) {
    return m.function({"_noise_sensitivity_with_baseline",
                       {"estimator", "X", "y", "*", "features", "noise_kind", "noise_level", "n_repeats", "scoring",
                        "n_jobs", "random_state", "sample_weight", "max_samples", "baseline"},
                       py::make_tuple(py::none(), py::none(), 0.2, 10, py::none(), py::none(), py::none(), py::none(),
                                      py::none(), py::none()),
                       "noise_sensitivity, with the model's scores on the clean rows already known.", 40},
                      with_baseline);
}

py::object make_noise_sensitivity(const rt::Module& m) {
    return m.function({"noise_sensitivity",
                       {"estimator", "X", "y", "*", "features", "noise_kind", "noise_level", "n_repeats", "scoring",
                        "n_jobs", "random_state", "sample_weight", "max_samples"},
                       py::make_tuple(py::none(), py::none(), py::none(), 0.2, 10, py::none(), py::none(), py::none(), py::none(),
                                      py::none()),
                       kDoc, 40},
                      noise_sensitivity);
}

}  // namespace inspection
