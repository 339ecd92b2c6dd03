// noise_sensitivity: the cost of noise in each feature alone, in the shape
// of permutation_importance's result.
#include <tuple>

#include "common/dask_input.hpp"
#include "common/progress_hook.hpp"
#include "inspection/dask_robustness.hpp"
#include "inspection/engine.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

constexpr const char* kDoc = R"(Rank the features by how much noise in each alone costs the model.

Each feature in turn gets Gaussian noise of ``noise_level * std`` (its
standard deviation, NaN cells left out), ``n_repeats`` times, and the model
is scored on the noisy copy.

Parameters
----------
estimator : estimator
    A fitted estimator.
X : {array-like, DataFrame} of shape (n_samples, n_features)
    The data.
y : array-like of shape (n_samples,)
    The targets.
features : list of str or int, default=None
    The features to perturb; None means every numeric feature.
noise_level : float, default=0.2
    The noise, as a multiple of each feature's standard deviation.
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
    ``feature_names`` and ``noise_level``; with several scorers a dict of
    such Bunches by scorer name.
)";

py::object noise_sensitivity(rt::Scope& s, py::object estimator, py::object X, py::object y, py::object features,
                             py::object noise_level, py::object n_repeats, py::object scoring, py::object n_jobs,
                             py::object random_state, py::object sample_weight) {
    const char* caller = "noise_sensitivity";
    py::dict params("estimator"_a = estimator, "X"_a = X, "y"_a = y, "features"_a = features,
                    "noise_level"_a = noise_level, "n_repeats"_a = n_repeats, "scoring"_a = scoring,
                    "n_jobs"_a = n_jobs, "random_state"_a = random_state, "sample_weight"_a = sample_weight);
    check_parameters(s, caller, params);
    if (py::isinstance<py::dict>(estimator)) {
        PyErr_SetObject(s.g("InvalidParameterError").ptr(),
                        py::str("The 'estimator' parameter of noise_sensitivity must be an object implementing 'predict'. Got a dict instead.").ptr());
        throw py::error_already_set();
    }
    const double level = py::float_(noise_level).cast<double>();
    const std::size_t R = n_repeats.cast<std::size_t>();
    // Dask input: a Dask X runs on the workers; a Dask y or weights with numpy X are computed once.
    if (dask_input::is_dask(X)) return dask_noise_sensitivity(s, estimator, X, y, features, level, R, scoring, random_state, sample_weight);
    std::tie(y, sample_weight) = dask_input::concrete_pair(y, sample_weight);
    auto plan = std::make_shared<Plan>();
    prepare(s, *plan, estimator, X, y, features, sample_weight, scoring, py::none(), caller);
    plan->seed = seed_of(s, random_state);
    py::object np = s.g("np");
    const std::size_t K = plan->k, S = py::len(plan->scorer_names);
    std::vector<double> base, unused;
    score_copy(s, *plan, plan->models[0], plan->in.frame ? plan->in.X : py::object(np.attr("asarray")(plan->in.X)), {}, base, unused);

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
            for (std::size_t q = 0; q < p.k; ++q) {
                perturb_feature(t, p, work, q, streams, scratch, lev * p.in.sd[q]);
                score_copy(t, p, p.models[0], work, {}, a, w);
                restore_feature(t, p, work, q);
                for (std::size_t j = 0; j < a.size(); ++j) {
                    View v(scores[j], PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
                    v.data<double>()[q * static_cast<std::size_t>((*v).shape[1]) + rep] = bl[j] - a[j];
                }
            }
            return py::none();
        });
    auto bar = progress_hook::open("noise_sensitivity", "repeats", [&] { return py::int_(R); });
    run_repeats(s, task, R, n_jobs, bar);
    py::dict out;
    for (std::size_t j = 0; j < S; ++j) {
        out[plan->scorer_names[j]] = s.g("Bunch")(
            "importances_mean"_a = np.attr("mean")(imp[j], "axis"_a = 1),
            "importances_std"_a = np.attr("std")(imp[j], "axis"_a = 1), "importances"_a = imp[j],
            "baseline_score"_a = py::float_(base[j]), "feature_names"_a = py::list(plan->in.feature_names),
            "noise_level"_a = py::float_(level));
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
                       {"estimator", "X", "y", "*", "features", "noise_level", "n_repeats", "scoring", "n_jobs",
                        "random_state", "sample_weight"},
                       py::make_tuple(py::none(), 0.2, 10, py::none(), py::none(), py::none(), py::none()), kDoc, 40},
                      noise_sensitivity);
}

}  // namespace inspection
