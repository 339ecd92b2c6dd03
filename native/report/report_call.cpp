// report(): runs the inspection calls of one or several models, summarises the
// residuals, checks the conditions and returns a Report.
#include <string>

#include "common/progress_hook.hpp"
#include "report/report.hpp"

namespace report {
namespace {

using namespace pybind11::literals;

constexpr const char* kDoc =
    "Measure the robustness of fitted models to input noise and gather it in a report.\n\n"
    "Parameters\n"
    "----------\n"
    "estimator : estimator or dict of str to estimator\n"
    "    One fitted model, named by its class, or several by name.\n"
    "X : array-like or DataFrame of shape (n_samples, n_features)\n"
    "    Test data.\n"
    "y : array-like of shape (n_samples,)\n"
    "    Target.\n"
    "features : list of str or int, default=None\n"
    "    The features to perturb; all of them when None.\n"
    "noise_levels : array-like of float, default=(0.0, 0.1, 0.2, 0.3, 0.4)\n"
    "    Noise levels, as multiples of each feature's standard deviation.\n"
    "n_repeats : int, default=10\n"
    "    Noisy copies per noise level.\n"
    "scoring : str, callable, list, tuple or dict, default=None\n"
    "    Scorers, as in scikit-learn; None uses the estimator's score.\n"
    "conditions : list of condition objects or dicts, default=None\n"
    "    Thresholds each model must hold: MaxDrop, MinWorstScore, or dicts\n"
    "    {\"type\": \"max_drop\", \"noise_level\": 0.2, \"max_drop\": 0.05, \"scorer\": None} and\n"
    "    {\"type\": \"min_worst_score\", \"fraction\": 0.1, \"min_score\": 0.5,\n"
    "    \"noise_level\": 0.0, \"scorer\": None}. None: no condition.\n"
    "random_state : int, RandomState instance or None, default=None\n"
    "    Seed of the noise; the seed used is kept in the report.\n"
    "n_jobs : int, default=None\n"
    "    Parallel jobs of the inspection calls.\n"
    "title : str, default=None\n"
    "    Title of the page.\n\n"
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
    "residuals are y minus the prediction for a regressor; for a classifier the\n"
    "label (0/1) minus the probability of the second class when there are two\n"
    "classes, else one minus the probability of the true class.";

// Hands the arguments to scikit-learn's parameter check, where a value passes if it meets one of
// the alternatives listed under its name. The keys must match those of the params dict that run()
// builds.
void validate(rt::Scope& s, const py::dict& params) {
    py::object Interval = s.g("Interval");
    py::object Integral = s.g("Integral");
    py::object builtins = py::module_::import("builtins");
    py::dict constraints;
    constraints["estimator"] = rt::list(s.g("HasMethods")(rt::list(py::str("predict"))),
                                        builtins.attr("dict"));
    constraints["X"] = rt::list(py::str("array-like"));
    constraints["y"] = rt::list(py::str("array-like"));
    constraints["features"] = rt::list(py::str("array-like"), py::none());
    constraints["noise_levels"] = rt::list(py::str("array-like"));
    // Closed on the left and open-ended: 1 is accepted, 0 is rejected, and there is no upper
    // bound.
    constraints["n_repeats"] = rt::list(Interval(Integral, 1, py::none(), "closed"_a = "left"));
    constraints["scoring"] = rt::list(builtins.attr("str"), builtins.attr("callable"),
                                      builtins.attr("list"), builtins.attr("tuple"),
                                      builtins.attr("dict"), py::none());
    constraints["conditions"] = rt::list(builtins.attr("list"), builtins.attr("tuple"), py::none());
    constraints["random_state"] = rt::list(py::str("random_state"));
    constraints["n_jobs"] = rt::list(Integral, py::none());
    constraints["title"] = rt::list(builtins.attr("str"), py::none());
    s.g("validate_parameter_constraints")(constraints, params, "caller_name"_a = "report");
}

// Brings both forms of the argument to one dict from name to model, so run() needs a single path.
// A lone Ridge model is stored under "Ridge"; a dict keeps its own names and order.
py::dict models_of(const py::object& estimator) {
    py::dict models;
    if (py::isinstance<py::dict>(estimator)) {
        // An empty dict satisfies validate(), so it is turned away here, before the measuring
        // calls.
        if (rt::length(estimator) == 0) rt::raise(PyExc_ValueError, "estimator is an empty dict: give at least one model");
        for (auto item : py::reinterpret_borrow<py::dict>(estimator)) {
            // run() later borrows these keys as py::str without checking them again, so this test
            // is what makes that step valid.
            if (!py::isinstance<py::str>(item.first)) {
                rt::raise(PyExc_TypeError, "the model names (keys of estimator) must be str, got " +
                                               std::string(py::str(py::repr(item.first))));
            }
            models[item.first] = item.second;
        }
    } else {
        models[py::type::of(estimator).attr("__name__")] = estimator;
    }
    return models;
}

// The column names of X: a DataFrame's, else the feature_names_in_ of the
// first model that has them for as many columns, else x0, x1, ...
py::list columns_of(rt::Scope& s, const py::object& X, const py::dict& models) {
    // The names label the columns for the residual summary and the data section. They are
    // converted to str, so a DataFrame with integer column labels works too.
    py::list columns;
    if (py::hasattr(X, "columns")) {
        for (py::handle c : X.attr("columns")) columns.append(py::str(c));
        return columns;
    }
    py::object shape = s.g("np").attr("shape")(X);
    // A one-dimensional X has no second entry in its shape and counts as one column; a shape of
    // (200, 4) gives 4.
    Py_ssize_t n = rt::length(shape) > 1 ? shape[py::int_(1)].cast<Py_ssize_t>() : 1;
    for (auto item : models) {
        py::object names = py::getattr(item.second, "feature_names_in_", py::none());
        // Names of another length cannot describe these columns, so that model is passed over and
        // the next one is tried.
        if (!names.is_none() && rt::length(names) == n) {
            for (py::handle c : names) columns.append(py::str(c));
            return columns;
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) columns.append(py::str("x" + std::to_string(i)));
    return columns;
}

// The per-scorer Bunches of a noise_sensitivity result.
py::dict by_scorer(const py::object& sensitivity, const py::list& scorer_names) {
    py::dict out;
    // A Bunch is itself a dict, so the type alone cannot tell one result from a dict of results by
    // scorer. The key "importances_mean" marks a single result, which is then filed under the
    // first scorer name.
    if (py::isinstance<py::dict>(sensitivity) && !sensitivity.contains("importances_mean")) {
        for (auto item : py::reinterpret_borrow<py::dict>(sensitivity)) out[item.first] = item.second;
    } else {
        out[scorer_names[0]] = sensitivity;
    }
    return out;
}

// Copies one result into plain lists and floats, with None in place of NaN or infinity, so that it
// can go into JSON.
py::dict sensitivity_content(rt::Scope& s, const py::object& bunch) {
    py::dict c;
    c["feature_names"] = py::list(bunch["feature_names"]);
    c["noise_level"] = number(bunch["noise_level"]);
    c["baseline_score"] = number(bunch["baseline_score"]);
    c["importances_mean"] = numbers(s, bunch["importances_mean"]);
    c["importances_std"] = numbers(s, bunch["importances_std"]);
    c["importances"] = numbers(s, bunch["importances"]);
    return c;
}

// The most sensitive features of one model: the largest mean importances of
// its first scorer, at most three.
py::list top_features(rt::Scope& s, const py::dict& sensitivity) {
    // Takes the first entry in insertion order, so the dict must not be empty.
    py::object first = py::reinterpret_borrow<py::object>((*sensitivity.begin()).second);
    py::object np = s.g("np");
    py::object mean = np.attr("asarray")(first["importances_mean"], "dtype"_a = np.attr("float64"));
    // Negating makes the ascending sort run from the largest down, and NaN becomes minus infinity
    // first so that it ends up last. Means of 0.1, NaN, 0.3 sort as -0.1, inf, -0.3 and give the
    // order 2, 0, 1. The stable sort leaves ties in feature order.
    py::object order = np.attr("argsort")(-np.attr("nan_to_num")(mean, "nan"_a = -np.attr("inf")),
                                          "kind"_a = "stable");
    py::list names = py::list(first["feature_names"]);
    py::list top;
    for (py::handle i : order) {
        if (rt::length(top) >= 3) break;
        top.append(names[i]);
    }
    return top;
}

// Reduces the raw scores of one model and scorer over the repeats. The scores are indexed by level
// and repeat, the worst scores by level, fraction and repeat.
py::dict robustness_content(rt::Scope& s, const py::object& result, const py::str& model,
                            const py::str& scorer) {
    py::object np = s.g("np");
    py::object scores = result.attr("scores")[model][scorer];
    py::object worst = result.attr("worst_scores")[model][scorer];
    py::dict c;
    c["baseline"] = number(result.attr("baseline_scores")[model][scorer]);
    c["scores"] = numbers(s, scores);
    // Axis 1 is the repeats, so scores of shape (5, 10) give five means, one per noise level.
    c["mean"] = numbers(s, np.attr("mean")(scores, "axis"_a = 1));
    c["std"] = numbers(s, np.attr("std")(scores, "axis"_a = 1));
    c["min"] = numbers(s, np.attr("min")(scores, "axis"_a = 1));
    c["median"] = numbers(s, np.attr("median")(scores, "axis"_a = 1));
    c["max"] = numbers(s, np.attr("max")(scores, "axis"_a = 1));
    c["worst_scores"] = numbers(s, worst);
    // Here the repeats are axis 2, and the result stays nested by level and fraction, as the
    // worst-sample table reads it.
    c["worst_mean"] = numbers(s, np.attr("mean")(worst, "axis"_a = 2));
    c["worst_median"] = numbers(s, np.attr("median")(worst, "axis"_a = 2));
    c["worst_min"] = numbers(s, np.attr("min")(worst, "axis"_a = 2));
    c["worst_max"] = numbers(s, np.attr("max")(worst, "axis"_a = 2));
    return c;
}

// The features as given, in plain str and int (numpy's integers too).
py::object plain_features(const py::object& features) {
    if (features.is_none()) return py::none();
    py::list out;
    for (py::handle f : features) {
        if (py::isinstance<py::str>(f)) {
            out.append(f);
        } else {
            // PyNumber_Index turns numpy's integers into Python ints and does not accept a float,
            // so 1.5 is never cut down to 1.
            out.append(rt::steal(PyNumber_Index(f.ptr())));
        }
    }
    return out;
}

// Unlike numbers(), this leaves NaN and infinity as floats instead of replacing them with None.
py::list float_list(rt::Scope& s, const py::handle& values) {
    return py::list(s.g("np").attr("asarray")(values, "dtype"_a = "float64").attr("tolist")());
}

// The parameters arrive in the order of the name list in make_report_function(), so the two lists
// have to be changed together.
py::object run(rt::Scope& s, py::object estimator, py::object X, py::object y, py::object features,
               py::object noise_levels, py::object n_repeats, py::object scoring,
               py::object conditions, py::object random_state, py::object n_jobs, py::object title) {
    py::dict params("estimator"_a = estimator, "X"_a = X, "y"_a = y, "features"_a = features,
                    "noise_levels"_a = noise_levels, "n_repeats"_a = n_repeats,
                    "scoring"_a = scoring, "conditions"_a = conditions,
                    "random_state"_a = random_state, "n_jobs"_a = n_jobs, "title"_a = title);
    validate(s, params);
    py::dict models = models_of(estimator);
    // Done before the measurements, so an invalid condition stops the call before the costly part
    // starts.
    py::list conds = normalise_conditions(s, conditions);
    py::object np = s.g("np");

    // The grid: the conditions' levels must be measured, their fractions are added.
    py::list levels = float_list(s, noise_levels);
    for (py::handle level : condition_levels(conds)) {
        // Compares with a tolerance, since 0.1 + 0.2 gives 0.30000000000000004 and should still
        // match a level of 0.3.
        if (!rt::truth(np.attr("any")(np.attr("isclose")(np.attr("asarray")(levels), level)))) {
            rt::raise(PyExc_ValueError, "a condition's noise level " + std::string(py::str(py::repr(level))) +
                                            " is not among noise_levels " + std::string(py::str(py::repr(levels))));
        }
    }
    // Stays None when the conditions need no fraction, and noise_robustness() then receives None
    // rather than a grid.
    py::object fractions = py::none();
    py::list extra = condition_fractions(conds);
    if (rt::length(extra) > 0) {
        // The grid is 0.1, 0.2 and so on up to 1.0. unique() sorts it together with the
        // conditions' fractions and drops repeats: a condition at 0.05 gives eleven fractions, one
        // at 0.1 leaves ten.
        py::object grid = np.attr("round")(np.attr("arange")(1, 11) / py::float_(10.0), 2);
        fractions = np.attr("unique")(np.attr("concatenate")(
            rt::list(grid, np.attr("asarray")(extra, "dtype"_a = "float64"))));
    }

    // One seed for every call, kept in the report so that the run can be repeated.
    py::object seed;
    if (random_state.is_none()) {
        // Draws a seed from fresh system entropy and does not touch numpy's global random state.
        // The conversion to a Python int keeps it usable in JSON.
        seed = py::int_(np.attr("random").attr("SeedSequence")().attr("generate_state")(1)[py::int_(0)]);
    } else if (py::isinstance(random_state, s.g("Integral"))) {
        seed = py::int_(random_state);
    } else {
        // Draws from the caller's RandomState and so advances it: a second report with the same
        // instance gets another seed.
        seed = py::int_(random_state.attr("randint")(np.attr("iinfo")(np.attr("uint32")).attr("max")));
    }

    Py_ssize_t n_models = rt::length(models);
    // One step for the joint robustness call and two for each model, after its sensitivity and
    // after its residuals, so three models make seven. The count has to match the update() calls
    // below.
    auto bar = progress_hook::open("report", "steps", [&] { return py::int_(1 + 2 * n_models); });

    py::object result = s.g("noise_robustness")(
        models, X, y, "features"_a = features, "noise_levels"_a = noise_levels,
        "n_repeats"_a = n_repeats, "scoring"_a = scoring, "worst_fractions"_a = fractions,
        "n_jobs"_a = n_jobs, "random_state"_a = seed);
    bar.update(1);
    py::list scorer_names = py::list(result.attr("scorer_names"));
    // The largest level, wherever it stands in the list, in contrast to the summary table, which
    // takes the last one.
    py::object sens_level = number(np.attr("max")(result.attr("noise_levels")));

    py::list columns = columns_of(s, X, models);
    py::dict sensitivity, residuals, robustness, model_info, baseline;
    for (auto item : models) {
        py::str name = py::reinterpret_borrow<py::str>(item.first);
        py::object model = py::reinterpret_borrow<py::object>(item.second);
        // Called once per model, with the seed already used for the robustness run.
        py::object sens = s.g("noise_sensitivity")(
            model, X, y, "features"_a = features, "noise_level"_a = sens_level,
            "n_repeats"_a = n_repeats, "scoring"_a = scoring, "n_jobs"_a = n_jobs,
            "random_state"_a = seed);
        bar.update(1);
        py::dict per_scorer = by_scorer(sens, scorer_names);
        py::dict sens_content;
        for (auto sc : per_scorer) sens_content[sc.first] = sensitivity_content(s, py::reinterpret_borrow<py::object>(sc.second));
        sensitivity[name] = sens_content;
        // Gets the raw results in per_scorer and not sens_content, where NaN has already become
        // None.
        residuals[name] = residual_summary(s, model, X, y, columns, top_features(s, per_scorer), seed);
        bar.update(1);

        py::dict rob, base;
        // The names come from the result itself, so they are the keys under which its scores are
        // stored, also when scoring was None.
        for (py::handle scorer : scorer_names) {
            py::str sc = py::reinterpret_borrow<py::str>(scorer);
            rob[sc] = robustness_content(s, result, name, sc);
            base[sc] = number(result.attr("baseline_scores")[name][sc]);
        }
        robustness[name] = rob;
        baseline[name] = base;
        bool classifier = rt::truth(s.g("is_classifier")(model));
        py::dict info("name"_a = name, "type"_a = py::type::of(model).attr("__name__"),
                      "task"_a = classifier ? "classification" : "regression");
        model_info[name] = info;
    }

    py::list model_names = py::list(result.attr("model_names"));
    if (title.is_none()) {
        title = py::str("Robustness report: ") + py::str(", ").attr("join")(model_names);
    }
    // A pandas Series carries a name; a list or a plain array has none, and the target is then
    // stored as None.
    py::object target = py::getattr(y, "name", py::none());
    py::dict data("n_samples"_a = result.attr("n_samples"), "n_columns"_a = rt::length(columns),
                  "columns"_a = columns, "features"_a = py::list(result.attr("feature_names")),
                  "target"_a = target.is_none() ? py::object(py::none()) : py::object(py::str(target)));
    py::dict settings(
        "noise_levels"_a = float_list(s, result.attr("noise_levels")),
        "worst_fractions"_a = float_list(s, result.attr("worst_fractions")),
        "n_repeats"_a = result.attr("n_repeats"), "scorers"_a = scorer_names,
        "random_state"_a = seed, "sensitivity_noise_level"_a = sens_level,
        "features"_a = plain_features(features),
        "n_jobs"_a = n_jobs.is_none() ? py::object(py::none()) : py::object(py::int_(n_jobs)));
    py::dict versions;
    py::object version = s.g("package_version");
    // version() raises an error for a distribution that is not installed, so a name added here
    // becomes a requirement of each report.
    for (const char* dist : {"vemra-diagnoser", "scikit-learn", "numpy", "pandas"}) {
        versions[dist] = version(dist);
    }
    settings["versions"] = versions;

    py::dict content;
    content["title"] = title;
    content["data"] = data;
    // Turned into a list in the order of the models dict, which is the order of the rows on the
    // page.
    content["models"] = py::list(model_info.attr("values")());
    content["settings"] = settings;
    content["baseline_scores"] = baseline;
    content["robustness"] = robustness;
    content["sensitivity"] = sensitivity;
    content["residuals"] = residuals;
    // Reads its values from content, so the measurements must be in place before this call; the
    // outcomes are added afterwards.
    py::list outcomes = evaluate_conditions(s, conds, content);
    // Starts as true, so a report without conditions counts as passed.
    bool passed = true;
    for (py::handle o : outcomes) passed = passed && rt::truth(o["passed"]);
    content["conditions"] = outcomes;
    content["passed"] = py::bool_(passed);
    py::object made = s.g("Report")(content);
    bar.finish();
    return made;
}

}  // namespace

py::object make_report_function(const rt::Module& m) {
    // Eight defaults for the eight names after the "*", matched by position: the tuple belongs to
    // noise_levels and 10 to n_repeats. A new option needs an entry in both lists and a parameter
    // in run().
    py::tuple defaults = py::make_tuple(py::none(), py::make_tuple(0.0, 0.1, 0.2, 0.3, 0.4), 10,
                                        py::none(), py::none(), py::none(), py::none(), py::none());
    return m.function({"report",
                       {"estimator", "X", "y", "*", "features", "noise_levels", "n_repeats", "scoring",
                        "conditions", "random_state", "n_jobs", "title"},
                       defaults, kDoc, 1},
                      run);
}

}  // namespace report
