// noise_sensitivity: the cost of noise in each feature alone, in the shape
// of permutation_importance's result.
#include "common/progress_hook.hpp"
#include "inspection/engine.hpp"
#include "inspection/noise_kinds.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

constexpr const char* kDoc = R"(Rank the features by how much noise in each alone costs the model.

Each feature in turn gets noise of its kind (by default Gaussian noise of
``noise_level * std``, its standard deviation over its finite cells, for a
numeric column, and a swap of categories for any other), ``n_repeats`` times, and the
model is scored on the noisy copy. The model receives a copy of its own:
its writes into it reach neither X nor a later copy.

Parameters
----------
estimator : estimator
    A fitted estimator.
X : {array-like, DataFrame} of shape (n_samples, n_features)
    The data.
y : array-like of shape (n_samples,)
    The targets.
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
    As in scikit-learn: None uses the estimator's ``score``.
n_jobs : int, default=None
    Repeats run in parallel (threads).
random_state : int, Generator, RandomState or None, default=None
    The seed of the noise; numpy's global generator is never used.
sample_weight : array-like of shape (n_samples,), default=None
    Weights of the samples in every score.

Returns
-------
result : Bunch or dict of Bunch
    ``importances_mean``, ``importances_std`` and ``importances`` (baseline
    score minus noisy score, n_features x n_repeats), ``baseline_score``,
    ``feature_names``, ``noise_kinds`` (each feature's kind, "callable"
    for a function) and ``noise_level``; with several scorers a dict of
    such Bunches by scorer name.
)";

py::object noise_sensitivity(rt::Scope& s, py::object estimator, py::object X, py::object y, py::object features,
                             py::object noise_kind, py::object noise_level, py::object n_repeats, py::object scoring, py::object n_jobs,
                             py::object random_state, py::object sample_weight) {
    const char* caller = "noise_sensitivity";
    py::dict params("estimator"_a = estimator, "X"_a = X, "y"_a = y, "features"_a = features,
                    "noise_kind"_a = noise_kind, "noise_level"_a = noise_level, "n_repeats"_a = n_repeats, "scoring"_a = scoring,
                    "n_jobs"_a = n_jobs, "random_state"_a = random_state, "sample_weight"_a = sample_weight);
    check_parameters(s, caller, params);
    if (py::isinstance<py::dict>(estimator)) {
        PyErr_SetObject(s.g("InvalidParameterError").ptr(),
                        py::str("The 'estimator' parameter of noise_sensitivity must be an object implementing 'predict'. Got a dict instead.").ptr());
        throw py::error_already_set();
    }
    const double level = py::float_(noise_level).cast<double>();
    const std::size_t R = n_repeats.cast<std::size_t>();
    auto plan = std::make_shared<Plan>();
    plan->in.noise_kind = noise_kind;
    prepare(s, *plan, estimator, X, y, features, sample_weight, scoring, py::none(), caller);
    check_probability_levels(s, plan->in, {level}, "noise_level", caller);
    plan->seed = seed_of(s, random_state);
    py::object np = s.g("np");
    const std::size_t K = plan->in.features.size(), S = py::len(plan->scorer_names);
    std::vector<double> base, unused;
    py::object clean = plan->in.frame ? plan->in.X : py::object(np.attr("asarray")(plan->in.X));
    score_copy(s, *plan, plan->models[0], own_input(s, *plan, clean), {}, base, unused);

    std::vector<py::object> imp(S);
    for (auto& a : imp) a = np.attr("full")(py::make_tuple(K, R), NAN);
    py::list holder(py::cast(imp));
    py::capsule cap(new std::shared_ptr<Plan>(plan), [](void* p) { delete static_cast<std::shared_ptr<Plan>*>(p); });
    py::object task = s.def("repeat_task", {"r"}, rt::captures(cap, holder, py::float_(level), py::cast(base)),
        [](rt::Scope& t, const py::capsule& c, const py::list& h, const py::float_& lv, const py::list& b, py::object r) {
            const Plan& p = **static_cast<std::shared_ptr<Plan>*>(c.get_pointer());
            const std::size_t rep = r.cast<std::size_t>();
            std::vector<double> bl = b.cast<std::vector<double>>();
            const py::list& scores = h;
            const double lev = lv.cast<double>();
            // Each feature's noise read from the block streams as it is
            // needed, so that no draw is kept beside the working copy.
            FeatureStreams streams = feature_streams(t, p, rep);
            py::object np = t.g("np");
            py::object scratch = np.attr("empty")(std::min(p.in.n, kScratchRows), "dtype"_a = np.attr("float64"));
            std::vector<double> a, w;
            py::object work = working_copy(t, p);
            for (std::size_t q = 0; q < p.in.features.size(); ++q) {
                const Feature& f = p.in.features[q];
                const bool gaussian = f.kind == NoiseKind::gaussian;
                if (gaussian) perturb_feature(t, p, work, f.slot, streams, scratch, lev * p.in.sd[f.slot]);
                else put_column(t, p, work, f, noisy_values(t, p, f, rep, lev, kind_draws(t, p, f, rep, lev)));
                // The model's writes reach no later copy: a frame's model gets
                // a copy of its own, an array's working copy is made clean
                // again whole (a new one when the model kept it).
                score_copy(t, p, p.models[0], p.in.frame ? own_input(t, p, work) : work, {}, a, w);
                if (!p.in.frame) clean_working_copy(t, p, work);
                else if (gaussian) restore_feature(t, p, work, f.slot);
                else put_column(t, p, work, f, f.clean);
                for (std::size_t j = 0; j < a.size(); ++j) {
                    View v(scores[j], PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
                    v.data<double>()[q * static_cast<std::size_t>((*v).shape[1]) + rep] = bl[j] - a[j];
                }
            }
            return py::none();
        });
    auto bar = progress_hook::open("noise_sensitivity", "repeats", [&] { return py::int_(R); });
    run_repeats(s, task, R, n_jobs, bar);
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
    if (py::isinstance<py::str>(scoring) || scoring.is_none() || PyCallable_Check(scoring.ptr())) {
        return out[plan->scorer_names[0]];
    }
    return out;
}

}  // namespace

py::object make_noise_sensitivity(const rt::Module& m) {
    return m.function({"noise_sensitivity",
                       {"estimator", "X", "y", "*", "features", "noise_kind", "noise_level", "n_repeats", "scoring",
                        "n_jobs", "random_state", "sample_weight"},
                       py::make_tuple(py::none(), py::none(), 0.2, 10, py::none(), py::none(), py::none(), py::none()), kDoc, 40},
                      noise_sensitivity);
}

}  // namespace inspection
