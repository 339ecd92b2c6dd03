// RobustnessResult: what noise_robustness measured, with a tidy table.
#include "inspection/inspection.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

// The names that __init__ demands and stores as attributes. A name added here becomes both
// accepted and mandatory, so every place that builds a result has to supply it. The display and
// to_frame read the attributes by these same names.
constexpr const char* kFields[] = {"model_names", "scorer_names", "feature_names", "noise_levels",
                                   "worst_fractions", "n_repeats", "random_state", "n_samples",
                                   "baseline_scores", "scores", "worst_scores"};
// Fields a result may lack (None then): noise_robustness on Dask input
// computes no flip levels.
constexpr const char* kOptional[] = {"flip_levels", "flip_rtol"};

// The axis orders given here are relied on elsewhere: to_frame takes the first axis as the level
// and the last as the repeat, and RobustnessDisplay reduces over the repeats by axis number.
// Reordering an array would mislabel rows without raising an error.
constexpr const char* kDoc = R"(Scores of models on noisy copies, as noise_robustness returns them.

Attributes
----------
model_names : list of str
scorer_names : list of str
feature_names : list of str
    The perturbed features.
noise_levels : ndarray of shape (n_levels,)
worst_fractions : ndarray of shape (n_fractions,)
n_repeats : int
random_state : int
    The seed the noise came from; passing it again repeats the run.
n_samples : int
baseline_scores : dict
    model -> scorer -> score on the clean X.
scores : dict
    model -> scorer -> ndarray (n_levels, n_repeats), on all samples.
worst_scores : dict
    model -> scorer -> ndarray (n_levels, n_fractions, n_repeats), on the
    worst-served fraction of each noisy copy; NaN where undefined.
flip_levels : dict or None
    model -> each sample's flip level: the smallest noise level at which
    the model's predicted label (a regressor's prediction, by more than
    ``flip_rtol`` times its clean value) changed against its prediction on
    the clean X in at least half of the repeats; ``inf`` where no level
    did. A float64 Series with X's index and the name ``"flip_level"``
    when X is a DataFrame, else an ndarray of shape (n_samples,). None
    where X was a Dask array.
flip_rtol : float or None
    The relative tolerance a regressor's prediction was read with.
)";

// Takes keywords only and stores each under its own name. The objects are kept as passed, without
// a copy, so a later change to an array made in place shows in the result too.
void init(rt::Scope&, py::object self, py::dict kwargs) {
    for (const char* f : kFields) {
        // All required names are checked before the first attribute is set, and the error names
        // the first missing one in the order of kFields.
        if (!kwargs.contains(f)) rt::raise(PyExc_TypeError, std::string("RobustnessResult() missing keyword argument '") + f + "'");
    }
    // The None defaults must be set before the loop below; afterwards they would wipe out flip
    // levels that the caller passed.
    for (const char* f : kOptional) py::setattr(self, f, py::none());
    for (auto item : kwargs) {
        bool known = false;
        for (const char* f : kFields) known = known || rt::eq(item.first, f);
        for (const char* f : kOptional) known = known || rt::eq(item.first, f);
        // A misspelt optional name, such as flip_level for flip_levels, ends here. Without this
        // check it would be stored unnoticed while the real field stayed None.
        if (!known) rt::raise(PyExc_TypeError, "RobustnessResult() got an unexpected keyword argument " + py::repr(item.first).cast<std::string>());
        py::setattr(self, item.first, item.second);
    }
}

py::object repr(rt::Scope&, py::object self) {
    return py::str("RobustnessResult(models={}, scorers={}, noise_levels={}, n_repeats={})")
        .format(self.attr("model_names"), self.attr("scorer_names"),
                py::list(self.attr("noise_levels").attr("tolist")()), self.attr("n_repeats"));
}

// The columns of the long table, one piece per model and scorer.
struct Columns {
    // Each list collects one array per model and scorer, and add_rows appends to them in step so
    // that the joined columns have equal length. fraction stays empty unless the worst scores are
    // tabulated.
    py::list model, scorer, level, fraction, repeat, score;
};

// One model's and scorer's rows, in the order of their array: the noise
// level, the worst fraction (with `fractions` given) and the repeat of each
// score, read off the array's shape.
void add_rows(rt::Scope& s, Columns& c, const py::handle& model, const py::handle& scorer,
              const py::object& scores, const py::object& levels, const py::object& fractions) {
    py::object np = s.g("np");
    py::object values = np.attr("asarray")(scores, "dtype"_a = np.attr("float64"));
    // Gives one index array per axis, each with the shape of the scores. For shape (2, 3) the
    // first flattens to 0,0,0,1,1,1 and the second to 0,1,2,0,1,2, matching the order in which
    // ravel reads the scores below.
    py::tuple at = np.attr("indices")(values.attr("shape"));
    const py::object n = values.attr("size");
    // The object dtype keeps each name as the Python object it is, instead of a fixed-width NumPy
    // string.
    c.model.append(np.attr("full")(n, model, "dtype"_a = "object"));
    c.scorer.append(np.attr("full")(n, scorer, "dtype"_a = "object"));
    // Indexing with the flattened level positions repeats each level once per score: levels [0.1,
    // 0.5] with three repeats give 0.1 three times, then 0.5 three times.
    c.level.append(levels[at[0].attr("ravel")()]);
    if (!fractions.is_none()) c.fraction.append(fractions[at[1].attr("ravel")()]);
    // The repeat is the last axis in both layouts, axis 1 of the full scores and axis 2 of the
    // worst ones. The cast fixes the dtype, since NumPy's default integer depends on the platform,
    // and matches the empty column made by joined.
    c.repeat.append(at[py::len(at) - 1].attr("ravel")().attr("astype")(np.attr("int64")));
    c.score.append(values.attr("ravel")());
}

// One column's pieces as one array; without pieces (no model or no scorer),
// an empty one of its dtype.
py::object joined(rt::Scope& s, const py::list& pieces, const char* dtype) {
    py::object np = s.g("np");
    // concatenate raises on an empty list, hence the separate case. `dtype` applies to that case
    // alone; existing pieces already carry their type from add_rows.
    return pieces.empty() ? np.attr("empty")(0, "dtype"_a = dtype) : np.attr("concatenate")(pieces);
}

// Builds the columns piece by piece, models in the outer loop and scorers in the inner one, and
// then joins them. Two models, one scorer, three levels and five repeats give 30 rows; kind
// "worst" with two fractions gives 60.
py::object to_frame(rt::Scope& s, py::object self, py::object kind) {
    py::set kinds;
    kinds.add(py::str("all"));
    kinds.add(py::str("worst"));
    s.g("validate_parameter_constraints")(py::dict("kind"_a = rt::list(s.g("StrOptions")(kinds))),
                                          py::dict("kind"_a = kind), "caller_name"_a = "RobustnessResult.to_frame");
    const bool worst = rt::eq(kind, "worst");
    py::object np = s.g("np");
    py::object levels = np.attr("asarray")(self.attr("noise_levels"), "dtype"_a = np.attr("float64"));
    // None marks the full scores for add_rows, which then adds no fraction pieces. The explicit
    // py::object gives both branches of the conditional a common type.
    py::object fractions = worst ? np.attr("asarray")(self.attr("worst_fractions"), "dtype"_a = np.attr("float64"))
                                 : py::object(py::none());
    py::object table = self.attr(worst ? "worst_scores" : "scores");
    Columns c;
    for (auto m : py::list(self.attr("model_names"))) {
        for (auto sc : py::list(self.attr("scorer_names"))) add_rows(s, c, m, sc, table[m][sc], levels, fractions);
    }
    // The order of insertion becomes the order of the columns, so worst_fraction has to be added
    // between this dict and the repeat to appear right after noise_level.
    py::dict cols("model"_a = joined(s, c.model, "object"), "scorer"_a = joined(s, c.scorer, "object"),
                  "noise_level"_a = joined(s, c.level, "float64"));
    if (worst) cols["worst_fraction"] = joined(s, c.fraction, "float64");
    cols["repeat"] = joined(s, c.repeat, "int64");
    cols["score"] = joined(s, c.score, "float64");
    return s.g("pd").attr("DataFrame")(cols);
}

constexpr const char* kToFrameDoc = R"(Return the scores as one long table, one row per score.

Parameters
----------
kind : {"all", "worst"}, default="all"
    Which scores the table holds:

    - "all": the score on all samples of each noisy copy, one row per model,
      scorer, noise level and repeat (the values of ``scores``), so that
      ``frame.groupby("noise_level")["score"].mean()`` is the mean score on
      all samples at each level;
    - "worst": the score on the worst-served fraction of the samples of each
      copy, one row per model, scorer, noise level, worst fraction and repeat
      (the values of ``worst_scores``; NaN where undefined).

Returns
-------
frame : DataFrame
    The columns model, scorer, noise_level, repeat and score; with kind
    "worst", worst_fraction too, after noise_level. The rows of each model
    and scorer follow the order of their array.
)";

}  // namespace

// Registers the class. "**kwargs" passes all fields of __init__ as one dict, which lets init
// report missing and unknown names itself; the single default "all" belongs to the keyword-only
// kind of to_frame.
py::object make_robustness_result(const rt::Module& m) {
    return m.cls("RobustnessResult", kDoc)
        .method({"__init__", {"self", "**kwargs"}, py::tuple(), "Store the measured scores.", 20}, init)
        .method({"__repr__", {"self"}, py::tuple(), "", 40}, repr)
        .method({"to_frame", {"self", "*", "kind"}, py::make_tuple("all"), kToFrameDoc, 60}, to_frame)
        .create();
}

}  // namespace inspection
