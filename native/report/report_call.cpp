// report(): its signature and documentation, and every check of its
// arguments, made before the first prediction (the measurements are in
// report_run.cpp).
#include <string>

#include "common/agreement_names.hpp"
#include "common/model_name.hpp"
#include "common/param_constraints.hpp"
#include "report/report.hpp"

namespace report {
namespace {

using namespace pybind11::literals;

// The defaults written here are a second copy. The ones that apply are the tuple in
// make_report_function and, for a section left out of an n_repeats dict, the 10 in check_repeats,
// so a change to either needs the same change in this text.
constexpr const char* kDoc =
    "Measure the robustness of fitted models to input noise and gather it in a report.\n\n"
    "Parameters\n"
    "----------\n"
    "estimator : estimator or dict of str to estimator\n"
    "    One fitted model, named by its class, or several by name.\n"
    "X : {array-like, DataFrame} of shape (n_samples, n_features)\n"
    "    Test data: whatever vemra.diagnoser.inspection.noise_robustness takes\n"
    "    (numpy arrays, pandas and polars DataFrames, Dask arrays and\n"
    "    DataFrames, ...). On Dask input the sections run on the workers; the\n"
    "    sensitivity and the residuals read the same at most 20,000 rows drawn\n"
    "    from random_state (the residuals' rows gathered into the caller once).\n"
    "y : array-like of shape (n_samples,) or None, default=None\n"
    "    Target. None: data without labels; the scores are then the agreement\n"
    "    of each model's noisy predictions with its own prediction on the clean\n"
    "    data, as noise_robustness gives them with y=None (\"label_agreement\"\n"
    "    and \"neg_mean_proba_shift\" for classifiers, \"neg_mean_abs_change\"\n"
    "    and \"r2_to_clean\" for regressors), no scoring is taken, the\n"
    "    conditions name those scorers, and there are no residuals.\n"
    "features : list of str or int, default=None\n"
    "    The features to perturb; every column when None. Numeric columns get\n"
    "    Gaussian noise and every other one (object, string, category, bool) a\n"
    "    swap to another of its observed categories, as in noise_robustness.\n"
    "noise_kind : {\"gaussian\", \"swap\", \"missing\", \"resample\"}, callable or dict, default=None\n"
    "    The kind of noise of every perturbed feature, or a dict from feature to\n"
    "    kind, as noise_robustness and noise_sensitivity take it (both sections\n"
    "    use it). None: numeric columns Gaussian, every other one a swap.\n"
    "noise_levels : array-like of float, default=(0.0, 0.1, 0.2, 0.3, 0.4)\n"
    "    Noise levels: multiples of each Gaussian feature's standard deviation,\n"
    "    and for a swapped feature the probability that a cell changes.\n"
    "n_repeats : int or dict of str to int, default=10\n"
    "    Noisy copies per noise level (robustness) and per feature\n"
    "    (sensitivity); a dict such as {\"robustness\": 10, \"sensitivity\": 3}\n"
    "    sets each section's own, the sections it leaves out keeping 10.\n"
    "scoring : str, callable, list, tuple or dict, default=None\n"
    "    Scorers, as in scikit-learn; None uses the estimator's score.\n"
    "conditions : list of condition objects or dicts, default=None\n"
    "    Thresholds each model must hold: MaxDrop, MinWorstScore, or dicts\n"
    "    {\"type\": \"max_drop\", \"noise_level\": 0.2, \"max_drop\": 0.05, \"scorer\": None} and\n"
    "    {\"type\": \"min_worst_score\", \"fraction\": 0.1, \"min_score\": 0.5,\n"
    "    \"noise_level\": None, \"scorer\": None}. None: no condition. They need\n"
    "    the robustness section.\n"
    "random_state : int, RandomState instance, Generator or None, default=None\n"
    "    Seed of the noise. A generator gives one seed, drawn from it once; the\n"
    "    seed used is kept in the report. numpy's global generator is never used.\n"
    "n_jobs : int, default=None\n"
    "    Parallel jobs of the inspection calls.\n"
    "title : str, default=None\n"
    "    Title of the page.\n"
    "sections : list of str, default=None\n"
    "    The sections to measure, among \"robustness\" (the score by noise level\n"
    "    and on the worst-served samples), \"sensitivity\" and \"residuals\";\n"
    "    None means all three (the first two without y).\n"
    "flip_rtol : float >= 0, default=None\n"
    "    The tolerance of the samples that flip first, for regressors: a\n"
    "    regressor's prediction has changed when it moves from its clean value\n"
    "    by more than flip_rtol times that value, as in noise_robustness; None\n"
    "    means 0.1. It needs the robustness section, and X as numpy or pandas\n"
    "    data (on Dask input there are no flip levels).\n\n"
    "Returns\n"
    "-------\n"
    "report : Report\n"
    "    save_html(path), to_dict(), to_json(), passed and conditions; shown inline\n"
    "    in Jupyter.\n\n"
    "Notes\n"
    "-----\n"
    "The robustness and the worst-sample scores are those of\n"
    "vemra.diagnoser.inspection.noise_robustness, the sensitivity ranking that of\n"
    "noise_sensitivity at the largest noise level, both with the same seed. The\n"
    "sensitivity ranks the features on at most 20,000 rows of X (max_samples),\n"
    "drawn from random_state, and the page says how many; the curve, the worst\n"
    "fractions and the residuals use every row. The\n"
    "residuals are y minus the prediction for a regressor; for a classifier the\n"
    "label (0/1) minus the probability of the second class when there are two\n"
    "classes, else one minus the probability of the true class. Without the\n"
    "sensitivity they are shown against the prediction only.\n\n"
    "The cost is in predictions. Each model predicts, with L noise levels, k\n"
    "perturbed features and the repeats R of each section:\n\n"
    "- robustness: 1 + L * R (the clean data, then each noisy copy once; one\n"
    "  more without y, the clean prediction that stands for it);\n"
    "- sensitivity: 1 + k * R (each feature alone, R times; one more without y),\n"
    "  or k * R with the robustness on at most 20,000 rows (its clean scores are\n"
    "  the baseline);\n"
    "- residuals: 1, or none with the robustness when it read the response the\n"
    "  residuals need (predict for a regressor, predict_proba for a classifier\n"
    "  that has it, else predict): its prediction of the clean data is reused.\n\n"
    "The sensitivity grows with the number of features: on wide data, give it\n"
    "fewer repeats (n_repeats={\"sensitivity\": 3}) or leave it out.";

// Sets the Python error by hand and throws error_already_set, which picks up the pending error, so
// the caller in Python sees scikit-learn's own class. That class derives from ValueError and
// TypeError, so code catching either one catches it.
[[noreturn]] void parameter_error(rt::Scope&, const std::string& message) {
    py::object error = py::module_::import("sklearn.utils._param_validation").attr("InvalidParameterError");
    PyErr_SetObject(error.ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

// Builds one constraint per parameter and hands them all to scikit-learn's validator. This settles
// the kind of each argument as a whole; what a dict or list holds is left to the checks that
// follow. A new parameter of report needs an entry here too, since the validator skips names that
// have no constraint.
void validate(rt::Scope& s, const py::dict& params) {
    py::dict shared = param_constraints::shared();
    py::object builtins = py::module_::import("builtins");
    py::dict constraints;
    for (const char* name : {"estimator", "X", "y", "features", "noise_kind", "noise_levels", "scoring", "random_state",
                             "n_jobs", "flip_rtol"}) {
        constraints[name] = shared[name];
    }
    // On top of what the shared table allows for n_repeats, report takes a dict. Its keys and
    // values are checked in check_repeats.
    py::list repeats = shared["n_repeats"];
    repeats.append(builtins.attr("dict"));
    constraints["n_repeats"] = repeats;
    // Just the container is checked here; normalise_conditions looks at each element.
    constraints["conditions"] = rt::list(builtins.attr("list"), builtins.attr("tuple"), py::none());
    constraints["title"] = rt::list(builtins.attr("str"), py::none());
    // A bare string is refused here, so check_sections can iterate over its argument as a sequence
    // of names and not of characters.
    constraints["sections"] = rt::list(builtins.attr("list"), builtins.attr("tuple"), py::none());
    s.g("validate_parameter_constraints")(constraints, params, "caller_name"_a = "report");
}

// A dict of noise kinds: each a kind's name or a callable, in the words of
// the inspection functions (the features are looked up by them).
void check_kinds(rt::Scope& s, const py::object& noise_kind) {
    // None, a single kind or one callable leaves here, having been checked as a whole by validate;
    // what follows reads the values of a dict.
    if (!py::isinstance<py::dict>(noise_kind)) return;
    for (auto item : py::reinterpret_borrow<py::dict>(noise_kind)) {
        py::handle v = item.second;
        bool known = PyCallable_Check(v.ptr()) != 0;
        for (const char* kind : {"gaussian", "swap", "missing", "resample"}) {
            // The str test comes before the comparison, so a value of another type is never
            // compared with a kind's name and passes only by being callable.
            known = known || (py::isinstance<py::str>(v) && rt::eq(v, kind));
        }
        if (known) continue;
        parameter_error(s, "The 'noise_kind' parameter of report must map each feature to a str among {'gaussian', "
                           "'missing', 'resample', 'swap'} or a callable. Got " + py::repr(v).cast<std::string>() +
                               " for feature " + py::repr(item.first).cast<std::string>() + " instead.");
    }
}

// A positive int (a bool is not one).
bool positive_int(rt::Scope& s, const py::handle& v) {
    // bool needs its own test because Python counts it as an integer: True would otherwise pass as
    // 1. The comparison with zero is made between Python ints, so a very large value does not
    // overflow a C type.
    return py::isinstance(v, s.g("Integral")) && !py::isinstance<py::bool_>(v) && v.cast<py::int_>() > py::int_(0);
}

// Fills three fields from one argument: a count for each of the two sections, and n_repeats as the
// setting itself. For example {"sensitivity": 3} gives robustness_repeats 10, sensitivity_repeats
// 3 and n_repeats {"robustness": 10, "sensitivity": 3}.
void check_repeats(rt::Scope& s, Call& call, const py::object& n_repeats) {
    if (!py::isinstance<py::dict>(n_repeats)) {
        // validate has already checked a plain number, so it is just converted to a Python int and
        // shared by both sections.
        call.robustness_repeats = call.sensitivity_repeats = py::int_(n_repeats);
        call.n_repeats = py::int_(n_repeats);
        return;
    }
    py::dict given = py::reinterpret_borrow<py::dict>(n_repeats), all;
    for (auto item : given) {
        bool known = rt::eq(item.first, "robustness") || rt::eq(item.first, "sensitivity");
        // An unknown key is refused as firmly as a bad count, so a misspelt section name cannot
        // quietly fall back to 10. An empty dict has nothing to refuse and gives 10 for both
        // sections.
        if (!known || !positive_int(s, item.second)) {
            parameter_error(s, "The 'n_repeats' parameter of report must be an int in the range [1, inf) or a dict "
                               "of 'robustness' and 'sensitivity' to such ints. Got " +
                                   py::repr(n_repeats).cast<std::string>() + " instead.");
        }
    }
    // Builds a new dict with both keys filled in, so the caller's dict is left as it was and the
    // stored setting shows the counts in force.
    for (const char* name : {"robustness", "sensitivity"}) {
        all[name] = given.contains(name) ? py::int_(given[name]) : py::int_(10);
    }
    call.robustness_repeats = all["robustness"];
    call.sensitivity_repeats = all["sensitivity"];
    call.n_repeats = all;
}

// Turns the list of names into the three flags of the call. The order of the names is not kept and
// a repeated name just sets its flag again; an empty list is refused.
void check_sections(rt::Scope& s, Call& call, const py::object& sections) {
    // None leaves the flags at the defaults of Call, all true. check_unlabeled may still switch
    // the residuals off when there is no y.
    if (sections.is_none()) return;
    // Indexed like kSections: 0 robustness, 1 sensitivity, 2 residuals. The assignments at the end
    // rely on that order, so reordering or extending kSections means changing this function as
    // well.
    bool chosen[3] = {false, false, false};
    bool valid = rt::length(sections) > 0;
    for (py::handle name : sections) {
        int found = -1;
        for (int i = 0; i < 3; ++i) found = rt::eq(name, kSections[i]) ? i : found;
        // A bad name does not stop the loop; the error after it shows the whole list as given.
        if (found < 0) valid = false;
        else chosen[found] = true;
    }
    if (!valid) {
        parameter_error(s, "The 'sections' parameter of report must be a non-empty list of 'robustness', "
                           "'sensitivity' and 'residuals'. Got " + py::repr(sections).cast<std::string>() + " instead.");
    }
    call.robustness = chosen[0];
    call.sensitivity = chosen[1];
    call.residuals = chosen[2];
}

// Text that goes on the page must be encodable: a lone surrogate is refused here.
void check_text(rt::Scope&, const std::string& what, const py::handle& text) {
    // What is not a str passes without a check, which lets callers hand over a title of None or an
    // integer column label directly.
    if (!py::isinstance<py::str>(text)) return;
    try {
        text.attr("encode")("utf-8");
    } catch (py::error_already_set& e) {
        // Errors other than a failed encoding are passed on unchanged, since the message below
        // would misdescribe them.
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        py::object start = e.value().attr("start");
        rt::raise(PyExc_ValueError, what + " " + py::repr(text).cast<std::string>() + " holds a lone surrogate at position " +
                                        py::str(start).cast<std::string>() + ", which no page can hold: give it as valid Unicode");
    }
}

// Gives the models as a new dict of name to fitted model, in the order given, so later changes to
// the caller's dict do not reach the call. One estimator is first put under its model name and
// then takes the same checks as a dict's entries.
py::dict models_of(rt::Scope& s, const py::object& estimator) {
    py::dict models;
    if (!py::isinstance<py::dict>(estimator)) {
        models[model_name::of(estimator)] = estimator;
    } else if (rt::length(estimator) == 0) {
        // Refusing an empty dict here is what lets check_condition_scorers take the first model
        // without testing that there is one.
        rt::raise(PyExc_ValueError, "estimator is an empty dict: give at least one model");
    }
    // For a single estimator the loop walks models itself while its body writes to it. That works
    // because the write sets an existing key to the value it already has: the size stays the same,
    // as iterating over a Python dict requires.
    for (auto item : (py::isinstance<py::dict>(estimator) ? py::reinterpret_borrow<py::dict>(estimator) : models)) {
        if (!py::isinstance<py::str>(item.first)) {
            rt::raise(PyExc_TypeError, "the model names (keys of estimator) must be str, got " +
                                           std::string(py::str(py::repr(item.first))));
        }
        check_text(s, "the model name", item.first);
        // An unfitted model stops the call here, before any prediction has been paid for.
        s.g("check_is_fitted")(item.second);
        models[item.first] = item.second;
    }
    return models;
}

// The scorers' names where the scoring gives them (None when it does not).
py::object scorer_names(rt::Scope& s, const py::object& scoring) {
    // A None result means that the names are not known, not that there are none:
    // check_condition_scorers then skips its membership test. A single string is one scorer and
    // gives a list of one name.
    if (py::isinstance<py::str>(scoring)) return rt::list(scoring);
    bool sequence = py::isinstance<py::list>(scoring) || py::isinstance<py::tuple>(scoring);
    // An empty container would mean no score at all, so it is refused here and not read as the
    // None that asks for the estimator's own score.
    if ((sequence || py::isinstance<py::dict>(scoring)) && rt::length(scoring) == 0) {
        parameter_error(s, "The 'scoring' parameter of report must be a str among the scorer names, a callable, a "
                           "non-empty list, tuple or dict, or None. Got " + py::repr(scoring).cast<std::string>() +
                               " instead.");
    }
    // In a dict the keys are the names, whatever the values are, so callables are fine here.
    if (py::isinstance<py::dict>(scoring)) {
        py::list names;
        for (auto item : py::reinterpret_borrow<py::dict>(scoring)) {
            check_text(s, "the scorer name", item.first);
            names.append(item.first);
        }
        return names;
    }
    // None and a lone callable end here, as neither gives a name that a condition could be
    // compared with.
    if (!sequence) return py::none();
    py::list names;
    for (py::handle sc : scoring) {
        // One element that is not a string makes the whole answer unknown; a partial list would
        // wrongly refuse a condition. For such a list, check_condition_scorers goes on to call
        // check_scoring.
        if (!py::isinstance<py::str>(sc)) return py::none();
        names.append(sc);
    }
    return names;
}

// The noise levels, checked to hold every level the conditions need, and the
// worst fractions the conditions add (None when they add none).
void check_grid(rt::Scope& s, Call& call, const py::object& noise_levels) {
    py::object np = s.g("np");
    // Passing through a float64 array and back gives plain Python floats whatever was passed in:
    // (0, 0.2) becomes [0.0, 0.2].
    py::list levels(np.attr("asarray")(noise_levels, "dtype"_a = "float64").attr("tolist")());
    call.noise_levels = levels;
    for (py::handle c : call.conditions) {
        py::object level = c.attr("noise_level");
        // The match is by isclose and not by equality, so a condition at 0.1 + 0.2, which is
        // 0.30000000000000004 in floating point, finds the level 0.3. A condition whose
        // noise_level is None names no level and passes.
        if (level.is_none() || rt::truth(np.attr("any")(np.attr("isclose")(np.attr("asarray")(levels), level)))) continue;
        rt::raise(PyExc_ValueError, "a condition's noise level " + py::repr(level).cast<std::string>() +
                                        " is not among noise_levels " + py::repr(levels).cast<std::string>() + ": " +
                                        py::repr(c).cast<std::string>());
    }
    // None stays in place when the conditions need no fraction of their own.
    call.fractions = py::none();
    py::list extra = condition_fractions(call.conditions);
    if (rt::length(extra) == 0) return;
    // The grid is 0.1, 0.2, up to 1.0. The field receives this grid merged with the conditions'
    // fractions, not those alone: with 0.05 added it holds eleven values starting at 0.05, while
    // adding 0.5 leaves the ten, since unique sorts them and drops repeats.
    py::object grid = np.attr("round")(np.attr("arange")(1, 11) / py::float_(10.0), 2);
    call.fractions = np.attr("unique")(np.attr("concatenate")(rt::list(grid, np.attr("asarray")(extra, "dtype"_a = "float64"))));
}

// The conditions' scorers among the scorers, where the scoring names them. A
// list or tuple of scorers is checked as scikit-learn checks it (unique
// names of its scorers, no callables).
void check_condition_scorers(rt::Scope& s, const Call& call) {
    // Without y the scores are agreement scores, whose names follow from the models; with y the
    // names come from scoring.
    py::object names = call.y.is_none() ? py::object(agreement_names::of(call.models.attr("values")()))
                                        : scorer_names(s, call.scoring);
    if (py::isinstance<py::list>(call.scoring) || py::isinstance<py::tuple>(call.scoring)) {
        // The first model stands for all of them in this check. There is one to take because
        // models_of refuses an empty dict.
        s.g("check_scoring")((*call.models.begin()).second, "scoring"_a = call.scoring);
    }
    // Conditions are judged on what the robustness section measures, so they are refused without
    // it even when they name no scorer.
    if (rt::length(call.conditions) > 0 && !call.robustness) {
        rt::raise(PyExc_ValueError, "conditions need the robustness section: add 'robustness' to sections");
    }
    // With the names unknown, a condition's scorer cannot be judged at this point.
    if (names.is_none()) return;
    for (py::handle c : call.conditions) {
        py::object scorer = c.attr("scorer");
        if (scorer.is_none() || py::reinterpret_borrow<py::list>(names).contains(scorer)) continue;
        rt::raise(PyExc_ValueError, "the scorer " + py::repr(scorer).cast<std::string>() + " of " +
                                        py::repr(c).cast<std::string>() + " is not among the scorers " +
                                        py::repr(names).cast<std::string>());
    }
}

// One seed for every call, kept in the report so that the run can be repeated.
py::object seed_of(rt::Scope& s, const py::object& random_state) {
    // Reduces every accepted form of random_state to one Python int, so that the sections can
    // share the same seed.
    py::object np = s.g("np");
    // The largest uint32, 4294967295, is the upper bound of the draws below. Both integers and
    // randint exclude their bound, so a drawn seed is at most 4294967294.
    py::object most = np.attr("iinfo")(np.attr("uint32")).attr("max");
    // A SeedSequence made without arguments takes fresh entropy from the operating system, which
    // leaves numpy's global generator untouched. The one word it generates becomes the seed.
    if (random_state.is_none()) return py::int_(np.attr("random").attr("SeedSequence")().attr("generate_state")(1)[py::int_(0)]);
    if (py::isinstance(random_state, s.g("Integral"))) return py::int_(random_state);
    // Generator has to be told apart from RandomState, as it offers integers and has no randint.
    // The draw advances the caller's generator, so two calls given the same generator get a seed
    // each from successive draws.
    if (py::isinstance(random_state, np.attr("random").attr("Generator"))) return py::int_(random_state.attr("integers")(most));
    return py::int_(random_state.attr("randint")(most));
}

// X and y: as long as each other, and every name the page shows encodable.
void check_data(rt::Scope& s, const Call& call) {
    // scikit-learn's check leaves out None, so a call without y passes.
    s.g("check_consistent_length")(call.X, call.y);
    if (s.g("_num_samples")(call.X).cast<Py_ssize_t>() == 0) {
        rt::raise(PyExc_ValueError, "Found array with 0 sample(s) (shape=" +
                                        py::str(s.g("np").attr("shape")(call.X)).cast<std::string>() +
                                        ") while a minimum of 1 is required by report.");
    }
    // The column names of a pandas frame can be shown on the page, so they are checked before any
    // measurement; labels that are not strings pass in check_text.
    if (py::isinstance(call.X, s.g("pd").attr("DataFrame"))) {
        for (py::handle c : call.X.attr("columns")) check_text(s, "the column name", c);
    }
    // A pandas Series has a name, while a plain array or list has none; the default of None makes
    // those pass.
    check_text(s, "the name of y", py::getattr(call.y, "name", py::none()));
    // With residuals as the lone section nothing is perturbed, so a choice of features would have
    // no effect; it is refused and not ignored.
    if (!call.features.is_none() && !call.robustness && !call.sensitivity) {
        rt::raise(PyExc_ValueError, "features are what the robustness and the sensitivity perturb: without "
                                    "either section, give no features");
    }
}

// A tolerance is given only where the samples that flip first are measured.
void check_flip_rtol(rt::Scope&, const Call& call) {
    // Leaving at None first keeps the default acceptable everywhere, with Dask input or without
    // the robustness section.
    if (call.flip_rtol.is_none()) return;
    const std::string given = "report got flip_rtol=" + py::repr(call.flip_rtol).cast<std::string>();
    if (!call.robustness) {
        rt::raise(PyExc_ValueError, given + ": it is the tolerance of the samples that flip first, which the robustness "
                                            "section measures. Add 'robustness' to sections, or leave flip_rtol at None.");
    }
    if (on_dask(call.X)) {
        rt::raise(PyExc_ValueError, given + " with Dask input, where the samples that flip first are not measured. "
                                            "Leave flip_rtol at None, or pass X as numpy or pandas data.");
    }
}

// Without y: no scorer (it needs labels) and no residuals (y minus the
// prediction); the sections left to None measure the other two.
void check_unlabeled(rt::Scope&, Call& call, const py::object& sections) {
    // Relies on check_sections having set the flags already, and looks at sections itself to tell
    // a default from a request.
    if (!call.y.is_none()) return;
    if (!call.scoring.is_none()) {
        rt::raise(PyExc_ValueError, "report got scoring=" + py::repr(call.scoring).cast<std::string>() +
                                        " with y=None: a scorer compares the model's output with labels. Without y the "
                                        "scores are the agreement with each model's own prediction on the clean data; "
                                        "pass y to use scoring.");
    }
    // The residuals are dropped silently when sections was left at None, but naming them without y
    // is an error, since the caller asked for something that cannot be computed.
    if (sections.is_none()) call.residuals = false;
    else if (call.residuals) {
        rt::raise(PyExc_ValueError, "the residuals are y minus the prediction: with y=None, leave 'residuals' out of sections");
    }
}

}  // namespace

// The order of the steps matters. validate comes first because the later checks rely on the types
// it lets through. check_sections precedes check_unlabeled, which may change its flags, and the
// models and conditions must be in place before check_condition_scorers and check_grid read them.
Call check_call(rt::Scope& s, const py::dict& params) {
    validate(s, params);
    Call call;
    call.X = params["X"];
    call.y = params["y"];
    call.features = params["features"];
    call.noise_kind = params["noise_kind"];
    check_kinds(s, call.noise_kind);
    call.scoring = params["scoring"];
    call.n_jobs = params["n_jobs"];
    call.title = params["title"];
    check_text(s, "the title", call.title);
    check_repeats(s, call, params["n_repeats"]);
    check_sections(s, call, params["sections"]);
    call.models = models_of(s, params["estimator"]);
    check_unlabeled(s, call, params["sections"]);
    call.conditions = normalise_conditions(s, params["conditions"]);
    check_condition_scorers(s, call);
    check_grid(s, call, params["noise_levels"]);
    check_data(s, call);
    // Stored late, but before its check, which also needs the section flags and X.
    call.flip_rtol = params["flip_rtol"];
    check_flip_rtol(s, call);
    // Last on purpose of effect: drawing a seed advances a generator passed as random_state, so a
    // call refused by an earlier check leaves that generator where it was.
    call.seed = seed_of(s, params["random_state"]);
    return call;
}

namespace {

// The arguments arrive by position, so their order must be that of the names listed in
// make_report_function, leaving out the "*".
py::object run(rt::Scope& s, py::object estimator, py::object X, py::object y, py::object features,
               py::object noise_kind, py::object noise_levels, py::object n_repeats, py::object scoring, py::object conditions,
               py::object random_state, py::object n_jobs, py::object title, py::object sections, py::object flip_rtol) {
    // The keys are the names a user writes in Python; validate and check_call look the values up
    // by them, and the validation errors quote them.
    py::dict params("estimator"_a = estimator, "X"_a = X, "y"_a = y, "features"_a = features,
                    "noise_kind"_a = noise_kind, "noise_levels"_a = noise_levels, "n_repeats"_a = n_repeats, "scoring"_a = scoring,
                    "conditions"_a = conditions, "random_state"_a = random_state, "n_jobs"_a = n_jobs,
                    "title"_a = title, "sections"_a = sections, "flip_rtol"_a = flip_rtol);
    // check_call finishes before evaluate starts, so a refused argument leaves as a Python error
    // with nothing measured.
    return evaluate(s, check_call(s, params));
}

}  // namespace

py::object make_report_function(const rt::Module& m) {
    // These twelve defaults belong to the last twelve parameters, y to flip_rtol, which leaves
    // estimator and X required. Adding a parameter means adding to this tuple, the name list and
    // run at the same position.
    py::tuple defaults = py::make_tuple(py::none(), py::none(), py::none(), py::make_tuple(0.0, 0.1, 0.2, 0.3, 0.4), 10,
                                        py::none(), py::none(), py::none(), py::none(), py::none(), py::none(), py::none());
    // The "*" in the names makes features and all that follow keyword-only, so estimator, X and y
    // are the ones that can be given by position.
    return m.function({"report",
                       {"estimator", "X", "y", "*", "features", "noise_kind", "noise_levels", "n_repeats", "scoring",
                        "conditions", "random_state", "n_jobs", "title", "sections", "flip_rtol"},
                       defaults, kDoc, 1},
                      run);
}

}  // namespace report
