// noise_robustness: scores of one or several models on noisy copies of X,
// on all samples and on the worst-served fractions.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "common/param_constraints.hpp"
#include "common/dask_input.hpp"
#include "common/progress_hook.hpp"
#include "inspection/dask_frames.hpp"
#include "inspection/dask_robustness.hpp"
#include "inspection/engine.hpp"
#include "inspection/flips.hpp"
#include "inspection/noise_kinds.hpp"
#include "inspection/scoring.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

// make_noise_robustness registers this text as the public function's docstring. The defaults
// stated here are typed again in the tuple of that registration, and the fractions 0.1 to 1.0 in
// checked_grid, so a changed default has to be edited in both places.
constexpr const char* kDoc = R"(Score fitted models on noisy copies of X.

Noise of each feature's kind (by default Gaussian noise of ``level * std``
for numeric columns, ``std`` being the standard deviation over the finite
cells, and a swap of categories for the others) is put into the chosen
features, at each noise level, ``n_repeats`` times. Every model predicts
every noisy copy once, and is scored on all samples and on the
worst-served fractions of the samples, ranked by a per-sample loss on that
copy. Without y, the worst-served samples are those whose prediction moved
most from the clean one: a regressor's by the absolute change, a
classifier's by the total-variation distance of its probabilities (with
``predict_proba``) or else by whether its label changed.

Parameters
----------
estimator : estimator or dict of str to estimator
    One fitted estimator, or several by name. Several models see the same
    noisy copies.
X : {array-like, DataFrame} of shape (n_samples, n_features)
    The data. With a DataFrame, features are named by column and the
    columns not perturbed are passed on untouched.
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
    The features to perturb, by name or position. None means every column
    (with one ``noise_kind`` for all, every column it applies to).
noise_kind : {"gaussian", "swap", "missing", "resample"}, callable or dict, default=None
    The noise of each feature, one kind for all or a dict from feature to
    kind. None: numeric columns get "gaussian", every other column "swap".

    - "gaussian": ``level * std`` times a standard normal number added.
    - "swap": each cell, with probability ``level``, takes another of the
      column's categories, drawn from their observed frequencies (never
      its own, never a category not seen in X); object, string,
      ``category`` and bool columns, numeric ones when asked.
    - "missing": each cell, with probability ``level``, becomes missing as
      its dtype holds it (NaN, ``pd.NA``, None); a DataFrame's int column
      becomes float64 and its bool column object.
    - "resample": each cell, with probability ``level``, takes a value
      drawn from the column's observed values.
    - a callable ``f(values, level, rng) -> values``: a copy of the column
      (a Series of X's index for a DataFrame, else a 1-D array), the level
      and a Generator of the feature's own; it returns as many values of
      the column's dtype.

    A category column keeps its categories and ``ordered`` flag.
noise_levels : sequence of float, default=(0.0, 0.1, 0.2, 0.3, 0.4)
    The noise levels: multiples of each feature's standard deviation for
    "gaussian", probabilities (at most 1) for "swap", "missing" and
    "resample", and what a callable makes of them.
n_repeats : int, default=10
    Noisy copies per level.
scoring : str, callable, list, tuple or dict, default=None
    As in scikit-learn: None uses the estimator's ``score`` (named ``"r2"``
    or ``"accuracy"`` where every model's score is scikit-learn's, else
    ``"score"``). A list or tuple may hold callables, named by their
    ``__name__``; it must not be empty.
worst_fractions : sequence of float in (0, 1], default=None
    The fractions of worst-served samples; None means 0.1, 0.2, ..., 1.0.
sample_loss : callable, default=None
    ``sample_loss(y_true, y_pred)`` returning one loss per sample, with
    ``y_pred`` from ``predict_proba`` for classifiers that have it and
    ``predict`` otherwise (one more call per copy when no scorer reads that
    response). None: the squared error for regressors; for classifiers a
    loss on a response the scorers read anyway, so that each copy costs one
    call per response method: the true class's log loss when a scorer reads
    probabilities, else minus the true class's margin when one reads
    ``decision_function``, else the 0/1 error of ``predict``.
n_jobs : int, default=None
    Noisy copies made and scored in parallel (threads).
random_state : int, Generator, RandomState or None, default=None
    The seed of the noise; numpy's global generator is never used.
sample_weight : array-like of shape (n_samples,), default=None
    Weights of the samples in every score.
flip_rtol : float >= 0, default=None
    The relative tolerance of the flip levels for regressors: a
    regressor's prediction on a copy has changed when it differs from its
    clean prediction ``p`` by more than ``flip_rtol * |p|`` (so any change
    counts where ``p == 0``). None means 0.1. Classifiers do not read it.

Returns
-------
result : RobustnessResult
    The scores, by model and scorer, and each sample's flip level by model
    (``result.flip_levels``).

Notes
-----
The models' responses are checked as scikit-learn's scorers check them
(one row per sample, no NaN, probabilities in [0, 1] with one column per
class), each classifier's labels are read through its own ``classes_``, and
a scorer's error on all samples of a copy is raised. A worst fraction on
which a scorer is undefined (for example one class only) scores NaN, with
one warning per scorer and cause that names the fractions.

The flip levels: for each model and sample, the smallest noise level at
which its predicted label changed against the model's own label on the
clean X in at least half of the ``n_repeats`` copies, ``inf`` ("never")
where no level changed it, as a float64 Series of X's index (a DataFrame
X) or an ndarray. The label is read off a response each copy is predicted
with anyway, so they cost no model call: ``predict`` where a scorer or the
per-sample loss reads it, else the argmax of ``predict_proba`` (the first
largest column), else the decision function's sign (binary: ``classes_[1]``
where positive) or argmax, as scikit-learn's classifiers make ``predict``
of them. Only when that response is the loss's alone (the scorers being
callables of the caller's) is it asked once more, of the clean X. They are
counted with y or without, and are the same for any ``n_jobs``.

Each model receives an input of its own (the clean X and every noisy copy):
an array as a read-only view (a model that writes into it raises numpy's
error, as scikit-learn's estimators, which copy before they write, never
do), a DataFrame as a copy of its own, so that no model's writes reach X,
another model or a later copy. No more threads are started than there are
tasks or cores.

When X is an array that passes scikit-learn's finiteness check, every
perturbed feature gets Gaussian noise and max|x| + 40 * level * (the
largest deviation) stays below the largest value of X's dtype (a standard
normal draw is below 14 in magnitude, so no sum overflows), the noisy
copies are finite too: a model that holds no other estimator (none among
its ``get_params(deep=True)`` values, so not a Pipeline or a
meta-estimator) then makes its responses to them under
``sklearn.config_context(assume_finite=True)``, in the thread that calls
it, and skips a check whose outcome is known. The results are the same bit
for bit; the scoring of the responses is checked as ever.
)";

// One shared table of constraints serves several callers; check_parameters picks from it the
// entries a call needs.
py::object constraints(rt::Scope&) { return param_constraints::shared(); }

// The values of a sequence parameter, each checked to lie in a range.
std::vector<double> checked_values(rt::Scope& s, const py::object& v, const char* name, const char* caller,
                                   double lo, bool lo_open, double hi) {
    // numpy does the conversion, so a list, a tuple and an array are read alike. Whatever numpy
    // cannot turn into float64 ends in the same error as a value out of range, and the message
    // shows the caller's own object, not the converted one.
    py::object np = s.g("np");
    py::object a;
    try {
        a = np.attr("asarray")(v, "dtype"_a = np.attr("float64"));
    } catch (py::error_already_set& e) {
        // Only ordinary exceptions count as a bad value. A KeyboardInterrupt or SystemExit does
        // not derive from Exception and goes on to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        a = py::none();
    }
    std::vector<double> out;
    // The order of the tests matters: None has no shape, and a scalar becomes an array of shape
    // (), whose length cannot be asked for. Checking for exactly one dimension first keeps a plain
    // 0.1 on the path to the error message below.
    bool ok = !a.is_none() && rt::length(a.attr("shape")) == 1 && rt::length(a) > 0;
    if (ok) {
        for (auto item : a) out.push_back(item.cast<double>());
        // The finiteness test stands apart from the bounds because an upper bound of infinity
        // would let infinity through. NaN fails here too. With lo = 0, an open bound refuses 0.0
        // (worst fractions) and a closed one takes it (noise levels).
        for (double x : out) ok = ok && std::isfinite(x) && (lo_open ? x > lo : x >= lo) && x <= hi;
    }
    if (!ok) {
        std::string range = std::string(lo_open ? "(" : "[") + (lo == 0 ? "0" : "?") + ", " + (std::isinf(hi) ? "inf)" : "1]");
        py::object msg = py::str("The '{}' parameter of {} must be a non-empty sequence of floats in the range {}. Got {} instead.")
                             .format(name, caller, range, py::repr(v));
        // The exception class is a Python object looked up by name, so the error is set through
        // the C API and then thrown as the pending Python error.
        PyErr_SetObject(s.g("InvalidParameterError").ptr(), msg.ptr());
        throw py::error_already_set();
    }
    // The values keep the caller's order and repeats; nothing is sorted or merged, so a position
    // in this vector is also the position in the result arrays.
    return out;
}

}  // namespace

// Validates the parameters of any entry point that shares the table: only the constraints of the
// names in params are handed to scikit-learn, so a caller may pass a subset. A name the table
// lacks raises a KeyError at the lookup. Run it before casting parameters to C++ types, so that a
// wrong type gives the parameter error and not a cast error.
void check_parameters(rt::Scope& s, const char* caller, const py::dict& params) {
    py::dict all = constraints(s);
    py::dict used;
    for (auto item : params) used[item.first] = all[item.first];
    py::module_::import("sklearn.utils._param_validation").attr("validate_parameter_constraints")(used, params, "caller_name"_a = caller);
    // joblib gives n_jobs=0 no meaning.
    if (params.contains("n_jobs") && !params["n_jobs"].is_none() && py::int_(params["n_jobs"]).cast<long long>() == 0) {
        // This check comes after the general validation, so n_jobs is known to have passed its
        // constraint when it is converted to an integer above.
        py::object msg = py::str("The 'n_jobs' parameter of {} must be a non-zero int or None. Got 0 instead.").format(caller);
        PyErr_SetObject(s.g("InvalidParameterError").ptr(), msg.ptr());
        throw py::error_already_set();
    }
}

// The door to checked_values for other sources, as that function is local to this one.
std::vector<double> sequence_parameter(rt::Scope& s, const py::object& v, const char* name, const char* caller,
                                       double lo, bool lo_open, double hi) {
    return checked_values(s, v, name, caller, lo, lo_open, hi);
}

namespace {

// Models named apart: names equal as strings ({1: a, "1": b}) would be one.
void refuse_equal_names(const py::object& estimator) {
    // A single estimator has no names to compare and passes.
    if (!py::isinstance<py::dict>(estimator)) return;
    std::vector<std::pair<std::string, py::object>> seen;
    for (auto item : py::reinterpret_borrow<py::dict>(estimator)) {
        const std::string name = py::str(item.first).cast<std::string>();
        // Each name is compared with all earlier ones, which is cheap for a handful of models. The
        // original key is kept beside its string so that the message can show both: for {1: a,
        // "1": b} it names the keys 1 and '1'. Without the refusal the second model would
        // overwrite the first in the result's dicts.
        for (auto& [other, key] : seen) {
            if (other != name) continue;
            rt::raise(PyExc_ValueError, "The estimator dict has two models named " + py::repr(py::str(name)).cast<std::string>() +
                                            " (keys " + py::repr(key).cast<std::string>() + " and " +
                                            py::repr(item.first).cast<std::string>() + "); give each a name of its own.");
        }
        seen.emplace_back(name, py::reinterpret_borrow<py::object>(item.first));
    }
}

// Undefined scores on worst fractions: one warning per scorer and cause,
// naming the fractions.
void warn_undefined(rt::Scope& s, const Plan& plan, const py::list& undefined, const std::vector<double>& fractions) {
    // The entries come from score_level as (scorer index, fraction index, cause), one for each
    // undefined score of each copy and model. The model is not part of the entry, so two models
    // failing alike give one warning.
    py::dict by_cause;  // (scorer, cause) -> set of fractions
    for (auto item : undefined) {
        py::tuple u = py::reinterpret_borrow<py::tuple>(item);
        py::tuple key = py::make_tuple(u[0], u[2]);
        if (!by_cause.contains(key)) by_cause[key] = py::set();
        // Constructing a py::set from an object that is already a set shares it, so the add
        // reaches the set stored in by_cause. A fraction undefined in many copies is thereby
        // listed once.
        py::set(by_cause[key]).add(u[1]);
    }
    for (auto item : by_cause) {
        py::tuple key = py::reinterpret_borrow<py::tuple>(item.first);
        // Sorting is by index, so the fractions are named in the order the caller gave them. With
        // fractions 0.1 and 0.5 and the indices 1, 0, 1 noted for one cause, the text reads
        // "fractions 0.1, 0.5".
        py::list which = s.g("sorted")(item.second);
        std::string names;
        for (std::size_t i = 0; i < py::len(which); ++i) {
            names += (i ? ", " : "") + py::repr(py::float_(fractions[which[i].cast<std::size_t>()])).cast<std::string>();
        }
        s.g("warnings").attr("warn")(py::str("The scorer {} is undefined on the worst fraction{} {} of the samples for some "
                                             "noisy copies ({}); those scores are NaN.")
                                         .format(py::repr(plan.scorer_names[key[0].cast<std::size_t>()]),
                                                 py::len(which) > 1 ? "s" : "", names, key[1]),
                                     py::module_::import("sklearn.exceptions").attr("UndefinedMetricWarning"));
    }
}

// The flip levels are counted in this process only.
void refuse_flips_on_dask(const py::object& flip_rtol) {
    // Only an explicit value is refused; the default None lets a Dask call go on without flip
    // levels.
    if (flip_rtol.is_none()) return;
    rt::raise(PyExc_ValueError, "noise_robustness got flip_rtol=" + py::repr(flip_rtol).cast<std::string>() +
                                    " with a Dask X: the flip levels are not computed on Dask workers (the result's "
                                    "flip_levels is None there). Leave flip_rtol at None, or pass X as a numpy array "
                                    "or a pandas DataFrame.");
}

// Where a caller of this thread wants the clean responses (the report, to
// predict them no more), each model's by method; else null.
thread_local py::dict* clean_responses = nullptr;

// The noise levels, worst fractions and repeats, checked.
struct Grid {
    // Both keep the caller's order. Their indices l and f address the result arrays in
    // score_level, so neither may be reordered after the arrays are made.
    std::vector<double> levels, fractions;
    std::size_t R = 0;
};

// Turns the raw parameters into a Grid or raises. It relies on check_parameters having run, since
// n_repeats is cast here without a check of its own.
Grid checked_grid(rt::Scope& s, const py::object& noise_levels, const py::object& n_repeats,
                  const py::object& worst_fractions, const char* caller) {
    Grid g;
    // Level 0 is allowed and means a copy without noise. There is no upper bound here because
    // Gaussian levels are multiples of a deviation; the bound of 1 for probabilities is applied
    // later by check_probability_levels, once the features' kinds are known.
    g.levels = sequence_parameter(s, noise_levels, "noise_levels", caller, 0.0, false, INFINITY);
    g.fractions = worst_fractions.is_none()
        ? std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0}
        : sequence_parameter(s, worst_fractions, "worst_fractions", caller, 0.0, true, 1.0);
    g.R = n_repeats.cast<std::size_t>();
    // The limit is on the number of fractions, not on their values; the ten defaults are far below
    // it.
    if (g.fractions.size() > 255) {
        PyErr_SetObject(s.g("InvalidParameterError").ptr(),
                        py::str("The 'worst_fractions' parameter of noise_robustness must hold at most 255 fractions. Got {}.")
                            .format(g.fractions.size()).ptr());
        throw py::error_already_set();
    }
    return g;
}

// Each model's scores on the clean data, by model and scorer; their responses
// kept for a caller that asked for them, and their outcome for the flips.
py::dict baseline_of(rt::Scope& s, Plan& plan) {
    // A frame stays a frame, so that models see its column names; anything else becomes a numpy
    // array. Each model then gets its own input made from this one.
    py::object clean = plan.in.frame ? plan.in.X : py::object(s.g("np").attr("asarray")(plan.in.X));
    py::dict baseline;
    for (Model& m : plan.models) {
        py::dict b;
        // The empty list of counts asks for no worst-fraction scores, and no flip target is
        // passed: the clean outcome is what later copies are compared with, so it comes back in
        // got.outcome instead of being counted.
        CopyScores got = score_copy(s, plan, m, own_input(s, plan, clean), {});
        for (std::size_t j = 0; j < got.all.size(); ++j) b[plan.scorer_names[j]] = py::float_(got.all[j]);
        baseline[m.name] = b;
        // The clean outcome the flip levels compare with.
        py::dict kept = clean_responses ? got.responses : py::dict();
        // The caller's dict takes a reference to the responses, not a copy of them. This runs in
        // the thread that called noise_robustness, which is why a thread_local pointer is enough
        // to reach it.
        if (clean_responses) (*clean_responses)[m.name] = got.responses;
        // got lets go of the responses before kept_values runs; beyond this point kept and the
        // caller's dict refer to them only if the caller asked for them.
        got.responses = py::dict();
        m.flip_labels = std::move(got.outcome.labels);
        m.flip_values = kept_values(s, std::move(got.outcome.values), kept);
    }
    return baseline;
}

// Every model's scores on the copy of level l of repeat rep, written into the
// result arrays sc and wo ([model][scorer]); undefined worst scores noted in
// why; the samples whose outcome changed counted in flips (model, level, n).
void score_level(rt::Scope& t, const Plan& p, const py::object& copy, std::size_t l, std::size_t rep,
                 const std::vector<std::size_t>& counts, const py::list& sc, const py::list& wo, py::list& why,
                 const py::object& flips) {
    // The arrays in sc and wo are laid out flat by model, then scorer: with S = 3 scorers, model 1
    // and scorer 2 are at 1 * 3 + 2 = 5. noise_robustness creates them and robustness_result reads
    // them by the same rule.
    const std::size_t S = py::len(p.scorer_names), F = counts.size();
    for (std::size_t m = 0; m < p.models.size(); ++m) {
        // Each model gets a read-only view of an array; each but the last a
        // frame's copy of its own.
        const bool last = m + 1 == p.models.size();
        const FlipTarget target{flips, l};
        // Handing over the frame itself saves one copy per level, and is right only for the last
        // model: a model may write into its frame, and an earlier one doing so would change what
        // the later ones see. level_task does not use a frame again after this call.
        const CopyScores got = score_copy(t, p, p.models[m], last && p.in.frame ? copy : own_input(t, p, copy), counts,
                                          &target);
        for (const auto& u : got.undefined) why.append(py::make_tuple(u.scorer, u.fraction, u.cause));
        for (std::size_t j = 0; j < S; ++j) {
            rt::BufferView v(sc[m * S + j], PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
            // The array has shape (levels, repeats), so with 10 repeats level 2 of repeat 4 is
            // cell 2 * 10 + 4 = 24. Tasks differ in repeat or in levels, so no two of them write
            // the same cell.
            v.data<double>()[l * static_cast<std::size_t>((*v).shape[1]) + rep] = got.all[j];
            rt::BufferView u(wo[m * S + j], PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
            const std::size_t R = static_cast<std::size_t>((*u).shape[2]);
            // The shape is (levels, fractions, repeats). With 10 fractions and 10 repeats, level
            // 2, fraction 3, repeat 4 is cell (2 * 10 + 3) * 10 + 4 = 234. The source got.worst is
            // flat by scorer, then fraction.
            for (std::size_t f = 0; f < F; ++f) u.data<double>()[(l * F + f) * R + rep] = got.worst[j * F + f];
        }
    }
}

// Task i: the levels of group i % groups of repeat i / groups. Its draw
// serves those levels and every model. The arrays a finished task leaves
// behind (its draw, its last copy), when nothing else holds them, wait in two
// pools (h[2], h[3]) for the next task, so that each worker writes the same
// pages again.
py::object level_task(rt::Scope& t, const Plan& p, const py::list& h, const std::vector<double>& lev,
                      const std::vector<std::size_t>& cnt, std::size_t groups, std::size_t threads, std::size_t i) {
    // Repeats are the outer index: with 2 groups, task 5 is repeat 2 and group 1. The half-open
    // range first to last holds that group's levels.
    const std::size_t rep = i / groups;
    const auto [first, last] = group_items(lev.size(), groups, i % groups);
    py::list sc = h[0], wo = h[1], draws = h[2], copies = h[3], why = h[4];
    // An empty pool gives None, which tells the receiver to allocate an array itself.
    auto take = [](py::list& pool) { return py::len(pool) ? py::object(pool.attr("pop")()) : py::object(py::none()); };
    auto give = [](py::list& pool, py::object& a) {
        // A reference count of 1 means that only this task holds the array, so the next task may
        // overwrite it. An array that a model kept is not pooled, and neither is None, which is
        // referenced all over the interpreter. The reset that follows leaves the pool as the only
        // owner.
        if (a && Py_REFCNT(a.ptr()) == 1) pool.append(a);
        a = py::object();
    };
    // One draw shared by the levels, unless the threads' draws are too large
    // to keep or X is a frame (whose model calls cost far more than drawing
    // again, and whose peak memory is the model's own on a copy): then each
    // copy draws its blocks again (the same numbers). A group of level 0
    // alone needs none.
    const std::size_t draw_bytes = p.in.n * p.k * sizeof(double) * threads;
    // The estimate above counts one float64 per sample and Gaussian column for every thread:
    // 100,000 samples, 20 columns and 8 threads make 100,000 * 20 * 8 * 8 = 128,000,000 bytes. The
    // limit is read from the module's globals at each task, so a changed value takes effect
    // without a rebuild.
    const std::size_t keep = py::int_(t.g("_KEEP_DRAW_BYTES")).cast<std::size_t>();
    const bool noisy = std::any_of(lev.begin() + first, lev.begin() + last, [](double v) { return v != 0.0; });
    // The pool is asked only on the branch that draws, so a task that needs no draw leaves the
    // pooled array for another one.
    py::object z = noisy && !p.in.frame && draw_bytes <= keep ? draw(t, p, rep, take(draws)) : py::object(py::none());
    py::object spare = p.in.frame ? py::object(py::none()) : take(copies);
    // The other kinds' draws, shared by the levels as z is.
    std::vector<py::object> kinds;
    // The maximum runs over all levels, not just this group's. Every group of a repeat thus asks
    // kind_draws for the same thing, and the numbers do not depend on how the levels were grouped,
    // hence not on n_jobs.
    const double top = *std::max_element(lev.begin(), lev.end());
    // Gaussian features are skipped, so positions in kinds count the other features in their order
    // and are not feature indices. other_noise has to walk the features in the same way.
    for (const Feature& f : p.in.features) if (f.kind != NoiseKind::gaussian) kinds.push_back(kind_draws(t, p, f, rep, top));
    for (std::size_t l = first; l < last; ++l) {
        std::vector<double> scale(p.k);
        // One factor per Gaussian column: level 0.2 on a column with deviation 3 gives 0.6, by
        // which the standard normal numbers are multiplied.
        for (std::size_t q = 0; q < p.k; ++q) scale[q] = lev[l] * p.in.sd[q];
        // The last copy's array is written again when nothing but this task
        // holds it any more (no model kept it).
        py::object into = spare && Py_REFCNT(spare.ptr()) == 1 ? spare : py::object(py::none());
        // Dropping this reference leaves into as the only holder of the array while it is filled.
        spare = py::object();
        py::object copy = noisy_copy(t, p, z, scale, rep, into);
        // The other kinds are written into the copy that noisy_copy has just filled, so this step
        // has to follow it and to precede the scoring.
        other_noise(t, p, copy, rep, lev[l], kinds);
        score_level(t, p, copy, l, rep, cnt, sc, wo, why, h[5]);
        // The array is offered to the next level, where the reference count is tested again, as a
        // model may have kept a view of it. A frame is simply released.
        if (!p.in.frame) spare = std::move(copy);
    }
    give(draws, z);
    give(copies, spare);
    // The number of copies this task made. Over all tasks it adds up to repeats times levels, the
    // total the progress bar is opened with.
    return py::int_(last - first);
}

// The result: the score arrays by model and scorer, with the settings.
py::object robustness_result(rt::Scope& s, const Plan& plan, const Grid& g, const py::dict& baseline,
                             const std::vector<py::object>& scores, const std::vector<py::object>& worst,
                             const py::object& flips) {
    py::object np = s.g("np");
    // The flat arrays are turned into nested dicts here, model name to scorer name to array. The
    // arrays themselves are passed on, not copied.
    const std::size_t S = py::len(plan.scorer_names);
    py::dict sd, wd;
    py::list model_names;
    for (std::size_t m = 0; m < plan.models.size(); ++m) {
        py::dict a, b;
        for (std::size_t j = 0; j < S; ++j) {
            a[plan.scorer_names[j]] = scores[m * S + j];
            b[plan.scorer_names[j]] = worst[m * S + j];
        }
        sd[plan.models[m].name] = a;
        wd[plan.models[m].name] = b;
        model_names.append(plan.models[m].name);
    }
    // The random_state of the result is the resolved seed of the plan, not the object the caller
    // passed. flip_levels is None when the plan does not count flips.
    return s.g("RobustnessResult")(
        "model_names"_a = model_names, "scorer_names"_a = py::list(plan.scorer_names),
        "feature_names"_a = py::list(plan.in.feature_names),
        "noise_levels"_a = np.attr("asarray")(py::cast(g.levels), "dtype"_a = np.attr("float64")),
        "worst_fractions"_a = np.attr("asarray")(py::cast(g.fractions), "dtype"_a = np.attr("float64")),
        "n_repeats"_a = py::int_(g.R), "random_state"_a = plan.seed, "n_samples"_a = py::int_(plan.in.n),
        "baseline_scores"_a = baseline, "scores"_a = sd, "worst_scores"_a = wd,
        "flip_levels"_a = plan.counts_flips ? flip_levels_result(s, plan, flips, g.levels) : py::object(py::none()),
        "flip_rtol"_a = py::float_(plan.flip_rtol));
}

// Runs in stages: check the parameters, hand a Dask X over to its own path, build the plan, score
// the clean data, then let the tasks fill arrays made in advance, and wrap those up. The plan must
// be complete before the tasks start, since they all read the same one.
py::object noise_robustness(rt::Scope& s, py::object estimator, py::object X, py::object y, py::object features,
                            py::object noise_kind, py::object noise_levels, py::object n_repeats, py::object scoring,
                            py::object worst_fractions, py::object sample_loss, py::object n_jobs,
                            py::object random_state, py::object sample_weight, py::object flip_rtol) {
    const char* caller = "noise_robustness";
    // The keys are the public parameter names, because check_parameters looks up the constraints
    // by them and the error messages quote them.
    py::dict params("estimator"_a = estimator, "X"_a = X, "y"_a = y, "features"_a = features,
                    "noise_kind"_a = noise_kind, "noise_levels"_a = noise_levels, "n_repeats"_a = n_repeats,
                    "scoring"_a = scoring, "worst_fractions"_a = worst_fractions, "sample_loss"_a = sample_loss, "n_jobs"_a = n_jobs,
                    "random_state"_a = random_state, "sample_weight"_a = sample_weight,
                    "flip_rtol"_a = flip_rtol);
    check_parameters(s, caller, params);
    const Grid g = checked_grid(s, noise_levels, n_repeats, worst_fractions, caller);
    // This comes before the Dask branch, so both paths refuse such a dict.
    refuse_equal_names(estimator);
    // Dask input: a Dask X runs on the workers; a Dask y or weights with numpy X are computed once.
    if (dask_input::is_dask(X)) {
        // The refusals run before any work is sent out. The Dask path receives the checked levels
        // and fractions but no n_jobs, which concerns threads of this process.
        refuse_on_dask(s, y, noise_kind, py::none(), caller);
        refuse_mixed_features(s, X, features, caller);
        refuse_flips_on_dask(flip_rtol);
        return dask_noise_robustness(s, estimator, X, y, features, g.levels, g.R, scoring, g.fractions, sample_loss,
                                     random_state, sample_weight);
    }
    std::tie(y, sample_weight) = dask_input::concrete_pair(y, sample_weight);
    // Shared ownership lets the task's capsule hold the plan too, so it lives as long as either
    // this call or the task does.
    auto plan = std::make_shared<Plan>();
    // prepare is not given noise_kind as an argument, so it has to be in the plan before that
    // call.
    plan->in.noise_kind = noise_kind;
    prepare(s, *plan, estimator, X, y, features, sample_weight, scoring, sample_loss, caller);
    prepare_flips(s, *plan, flip_rtol, rt::truth(s.g("_COUNT_FLIPS")));
    // Possible only after prepare, because whether a level is a probability depends on the kinds
    // of the chosen features: 1.5 is a fine multiple of a deviation but no probability.
    check_probability_levels(s, plan->in, g.levels, "noise_levels", caller);
    // The largest level bounds the noise of all the others, so one test covers every copy.
    allow_finite_copies(s, *plan, *std::max_element(g.levels.begin(), g.levels.end()));
    plan->seed = seed_of(s, random_state);
    const std::size_t L = g.levels.size(), F = g.fractions.size(), MS = plan->models.size() * py::len(plan->scorer_names);
    std::vector<std::size_t> counts;
    for (double f : g.fractions) {
        // Rounds up to whole samples, at least one: 0.25 of 10 samples is 2.5 and gives 3. The
        // small subtraction absorbs floating-point excess: 0.07 * 100 comes out as
        // 7.000000000000001, which would otherwise round up to 8. A fraction so tiny that the
        // result is 0 still gets 1.
        counts.push_back(std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(f * static_cast<double>(plan->in.n) - 1e-9))));
    }

    py::object np = s.g("np");
    // Result arrays [model][scorer].
    std::vector<py::object> scores(MS), worst(MS);
    // The arrays start as NaN, so a cell that was not written cannot be mistaken for a score.
    for (auto& a : scores) a = np.attr("full")(py::make_tuple(L, g.R), NAN);
    for (auto& a : worst) a = np.attr("full")(py::make_tuple(L, F, g.R), NAN);
    // Has to precede the tasks: it stores each model's clean outcome in the plan, against which
    // the copies' flips are counted.
    const py::dict baseline = baseline_of(s, *plan);
    // How many repeats changed each sample's outcome, by model and level.
    py::object flips = flip_counts(s, *plan, L, g.R);

    py::list undefined;  // (scorer, fraction, cause) of the NaN worst scores
    // The slots are read by position in level_task: 0 scores, 1 worst scores, 2 spare draws, 3
    // spare copies, 4 undefined scores, 5 flip counts. The list holds the same objects as the
    // local variables, so what the tasks write or append is visible here afterwards.
    py::list holder = rt::list(py::list(py::cast(scores)), py::list(py::cast(worst)), py::list(), py::list(), undefined, flips);
    // The capsule carries a heap-allocated shared_ptr through Python, and its destructor deletes
    // that pointer, giving up the task's share of the plan.
    py::capsule cap(new std::shared_ptr<Plan>(plan), [](void* p) { delete static_cast<std::shared_ptr<Plan>*>(p); });
    // Where the threads do not divide the repeats, each repeat's levels run
    // in groups, each group drawing the repeat's noise.
    const std::size_t groups = repeat_groups(s, g.R, L, n_jobs);
    // The threads at work, each holding a task's draw.
    const std::size_t threads = std::min(threads_for(s, n_jobs), g.R * groups);
    // The task is a Python callable of one index. What it captures are Python objects, so the
    // levels and counts are converted back to vectors at each call; this is small beside the
    // predictions a task makes.
    py::object task = s.def("level_task", {"i"},
        rt::captures(cap, holder, py::cast(g.levels), py::cast(counts), py::int_(groups), py::int_(threads)),
        [](rt::Scope& t, const py::capsule& c, const py::list& h, const py::list& lv, const py::list& cn,
           const py::int_& gr, const py::int_& th, py::object i) {
            const Plan& p = **static_cast<std::shared_ptr<Plan>*>(c.get_pointer());
            return level_task(t, p, h, lv.cast<std::vector<double>>(), cn.cast<std::vector<std::size_t>>(),
                              gr.cast<std::size_t>(), th.cast<std::size_t>(), i.cast<std::size_t>());
        });
    // The bar counts copies, not tasks: 10 repeats of 5 levels are 50, however the levels are
    // grouped.
    auto bar = progress_hook::open("noise_robustness", "copies", [&] { return py::int_(g.R * L); });
    run_repeats(s, task, g.R * groups, n_jobs, bar);
    // The copies and draws the tasks left for one another go before the
    // result is made (its flip levels were the call's peak).
    holder[2].attr("clear")();
    holder[3].attr("clear")();
    // Warnings wait until all tasks are done, so that each cause is reported once with all its
    // fractions, and from the calling thread. If the caller's filters turn warnings into errors,
    // the call ends here without a result.
    warn_undefined(s, *plan, undefined, g.fractions);
    py::object result = robustness_result(s, *plan, g, baseline, scores, worst, flips);
    bar.finish();
    return result;
}

// noise_robustness, and each model's responses to the clean X as it read them
// (a dict by model name of dicts by method): what another section reuses.
py::object with_clean_responses(rt::Scope& s, py::object estimator, py::object X, py::object y, py::object features,
                                py::object noise_kind, py::object noise_levels, py::object n_repeats, py::object scoring,
                                py::object worst_fractions, py::object sample_loss, py::object n_jobs,
                                py::object random_state, py::object sample_weight, py::object flip_rtol) {
    py::dict clean;
    // The previous pointer is remembered and put back, so a call nested inside another one on the
    // same thread does not cut off the outer one's collection.
    py::dict* outer = clean_responses;
    clean_responses = &clean;
    py::object result;
    try {
        result = noise_robustness(s, estimator, X, y, features, noise_kind, noise_levels, n_repeats, scoring,
                                  worst_fractions, sample_loss, n_jobs, random_state, sample_weight, flip_rtol);
    } catch (...) {
        // The pointer must be restored on failure as well: clean is a local variable, and a later
        // call on this thread would otherwise write through a dangling pointer.
        clean_responses = outer;
        throw;
    }
    clean_responses = outer;
    // For a Dask X the second item is an empty dict, as noise_robustness returns before
    // baseline_of fills it.
    return py::make_tuple(result, clean);
}

}  // namespace

// Registers the variant that returns a pair. It has one default fewer than the public function:
// they cover the parameters from features on, so y must be given, even if as None.
py::object make_noise_robustness_clean(const rt::Module& m) {
    return m.function({"_noise_robustness_with_clean_responses",
                       {"estimator", "X", "y", "*", "features", "noise_kind", "noise_levels", "n_repeats", "scoring", "worst_fractions",
                        "sample_loss", "n_jobs", "random_state", "sample_weight", "flip_rtol"},
                       py::make_tuple(py::none(), py::none(), py::make_tuple(0.0, 0.1, 0.2, 0.3, 0.4), 10, py::none(), py::none(),
                                      py::none(), py::none(), py::none(), py::none(), py::none()),
                       "noise_robustness, with each model's responses to the clean X.", 40},
                      with_clean_responses);
}

// Registers the public function. The twelve defaults belong to the last twelve names, starting
// with y, and the order of the names must match the C++ parameter list of noise_robustness, since
// the arguments there are told apart by position.
py::object make_noise_robustness(const rt::Module& m) {
    return m.function({"noise_robustness",
                       {"estimator", "X", "y", "*", "features", "noise_kind", "noise_levels", "n_repeats", "scoring", "worst_fractions",
                        "sample_loss", "n_jobs", "random_state", "sample_weight", "flip_rtol"},
                       py::make_tuple(py::none(), py::none(), py::none(), py::make_tuple(0.0, 0.1, 0.2, 0.3, 0.4), 10, py::none(), py::none(),
                                      py::none(), py::none(), py::none(), py::none(), py::none()),
                       kDoc, 40},
                      noise_robustness);
}

}  // namespace inspection
