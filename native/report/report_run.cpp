// The measurements of report(): the chosen sections of each model (the
// robustness of all models in one noise_robustness call, then each model's
// sensitivity and residuals), the conditions and the content of the Report.
#include <string>
#include <tuple>

#include "common/progress_hook.hpp"
#include "report/report.hpp"

namespace report {
namespace {

using namespace pybind11::literals;

// The column names of X as the inspection functions name them: a pandas
// DataFrame's, else the feature_names_in_ of the first model that has them
// for as many columns, else x0, x1, ...
py::list columns_of(rt::Scope& s, const py::object& X, const py::dict& models) {
    py::list columns;
    // A Dask X counts as a table only with a columns attribute and a two-part shape; a Dask array
    // goes on to the names below.
    if (py::isinstance(X, s.g("pd").attr("DataFrame")) || (on_dask(X) && py::hasattr(X, "columns") && rt::length(X.attr("shape")) == 2)) {
        for (py::handle c : X.attr("columns")) columns.append(py::str(c));
        return columns;
    }
    py::object shape = s.g("np").attr("shape")(X);
    // A one-dimensional X has no second shape entry to read and counts as one column.
    Py_ssize_t n = rt::length(shape) > 1 ? shape[py::int_(1)].cast<Py_ssize_t>() : 1;
    for (auto item : models) {
        py::object names = py::getattr(item.second, "feature_names_in_", py::none());
        // Names of another length are passed over, since they cannot label the columns of X: with
        // five columns in X, a model holding four names is skipped and the next model is asked.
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
    // A Bunch is itself a dict, so the type alone does not tell one scorer's result from a dict of
    // results by scorer; the importances_mean key at the top level does.
    if (py::isinstance<py::dict>(sensitivity) && !sensitivity.contains("importances_mean")) {
        for (auto item : py::reinterpret_borrow<py::dict>(sensitivity)) out[item.first] = item.second;
    } else {
        // A single result carries no scorer name, so scorer_names must not be empty here;
        // measure_sensitivity fills it before calling.
        out[scorer_names[0]] = sensitivity;
    }
    return out;
}

// Later steps read this dict back: measure_model takes baseline_score from it when the robustness
// section is off, and top_features reads importances_mean and feature_names. Renaming one of those
// keys breaks them.
py::dict sensitivity_content(rt::Scope& s, const py::object& bunch) {
    py::dict c;
    c["feature_names"] = py::list(bunch["feature_names"]);
    c["noise_kinds"] = py::list(bunch["noise_kinds"]);
    c["noise_level"] = number(bunch["noise_level"]);
    c["baseline_score"] = number(bunch["baseline_score"]);
    c["importances_mean"] = numbers(s, bunch["importances_mean"]);
    c["importances_std"] = numbers(s, bunch["importances_std"]);
    c["importances"] = numbers(s, bunch["importances"]);
    return c;
}

// The most sensitive features of one model: the largest mean importances of
// its first scorer, at most three (none without the sensitivity).
py::list top_features(rt::Scope& s, const py::dict& sensitivity) {
    py::list top;
    if (rt::length(sensitivity) == 0) return top;
    // Dicts keep insertion order, so the first entry belongs to the scorer that
    // measure_sensitivity stored first.
    py::object first = py::reinterpret_borrow<py::object>((*sensitivity.begin()).second);
    py::object np = s.g("np");
    py::object mean = np.attr("asarray")(first["importances_mean"], "dtype"_a = np.attr("float64"));
    // A NaN mean becomes minus infinity and, once negated, sorts last; the stable sort keeps ties
    // in feature order. Means of 0.1, NaN, 0.4 and 0.1 give the order 2, 0, 3, 1, so the top three
    // are features 2, 0 and 3.
    py::object order = np.attr("argsort")(-np.attr("nan_to_num")(mean, "nan"_a = -np.attr("inf")),
                                          "kind"_a = "stable");
    py::list names = py::list(first["feature_names"]);
    for (py::handle i : order) {
        if (rt::length(top) >= 3) break;
        top.append(names[i]);
    }
    return top;
}

// Picks one model and one scorer out of the result that covers them all. The statistics collapse
// axis 1 of the scores and axis 2 of the worst scores: scores of shape (5, 10) leave five means,
// five minima and so on.
py::dict robustness_content(rt::Scope& s, const py::object& result, const py::str& model, const py::str& scorer) {
    py::object np = s.g("np");
    py::object scores = result.attr("scores")[model][scorer];
    py::object worst = result.attr("worst_scores")[model][scorer];
    py::dict c;
    c["baseline"] = number(result.attr("baseline_scores")[model][scorer]);
    c["scores"] = numbers(s, scores);
    for (const char* stat : {"mean", "std", "min", "median", "max"}) {
        c[stat] = numbers(s, np.attr(stat)(scores, "axis"_a = 1));
    }
    c["worst_scores"] = numbers(s, worst);
    for (const char* stat : {"mean", "median", "min", "max"}) {
        c[py::str("worst_") + py::str(stat)] = numbers(s, np.attr(stat)(worst, "axis"_a = 2));
    }
    return c;
}

// The features as given, in plain str and int (numpy's integers too).
py::object plain_features(const py::object& features) {
    if (features.is_none()) return py::none();
    py::list out;
    for (py::handle f : features) {
        // PyNumber_Index takes only objects that define __index__, so a numpy integer becomes an
        // int while a float such as 2.0 is not quietly truncated to a position.
        if (py::isinstance<py::str>(f)) out.append(f);
        else out.append(rt::steal(PyNumber_Index(f.ptr())));
    }
    return out;
}

// noise_kind as the settings show it: a kind's name, "callable" for a
// function, a dict of those by feature, or None.
py::object plain_kinds(const py::object& noise_kind) {
    // The test is for str alone: whatever else is given as a kind is shown as "callable".
    auto one = [](const py::handle& v) {
        return py::isinstance<py::str>(v) ? py::reinterpret_borrow<py::object>(v) : py::object(py::str("callable"));
    };
    if (noise_kind.is_none()) return py::none();
    if (!py::isinstance<py::dict>(noise_kind)) return one(noise_kind);
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(noise_kind)) {
        // Keys are normalised just as plain_features does it, so a feature reads the same in both
        // settings.
        py::object key = py::isinstance<py::str>(item.first) ? py::reinterpret_borrow<py::object>(item.first)
                                                             : rt::steal(PyNumber_Index(item.first.ptr()));
        out[key] = one(item.second);
    }
    return std::move(out);
}

// What the sections measured, gathered as they go.
struct Measured {
    py::object robustness = py::none();  // the RobustnessResult, or None
    // Filled by the robustness section, else by the first model's sensitivity. Both lists stay
    // empty when only the residuals are chosen.
    py::list scorer_names;
    py::list feature_names;
    py::dict sensitivity, residuals, robustness_content, baseline, model_info;
    py::object sensitivity_rows = py::none();  // the rows the sensitivity ranked the features on
    py::dict clean;  // each model's responses to X in the robustness section, by method
    py::dict flips;  // each model's samples that flip first
    // A Dask X: the rows the sensitivity and the residuals read (None: all),
    // and those rows of X and y, gathered once for the residuals.
    py::object dask_rows = py::none(), residual_rows = py::none();
    py::object sample_X = py::none(), sample_y = py::none();
};

// The sensitivity ranks the features on at most this many rows of X, drawn
// from the report's seed; the curve and the worst fractions keep every row.
constexpr Py_ssize_t kSensitivityRows = 20000;

// Has to run before any measure_model call, which reads the result, the clean responses and the
// scorer names stored here.
void measure_robustness(rt::Scope& s, const Call& call, Measured& out, progress_hook::Bar& bar) {
    bar.describe(py::str("report: robustness"));
    py::tuple made = s.g("_noise_robustness_with_clean_responses")(
        call.models, call.X, call.y, "features"_a = call.features, "noise_kind"_a = call.noise_kind,
        "noise_levels"_a = call.noise_levels,
        "n_repeats"_a = call.robustness_repeats, "scoring"_a = call.scoring, "worst_fractions"_a = call.fractions,
        "n_jobs"_a = call.n_jobs, "random_state"_a = call.seed, "flip_rtol"_a = call.flip_rtol);
    out.robustness = made[0];
    out.clean = made[1];
    out.scorer_names = py::list(out.robustness.attr("scorer_names"));
    out.feature_names = py::list(out.robustness.attr("feature_names"));
    // Advances by the same number of repeats that evaluate counted into the bar's total.
    bar.update(call.robustness_repeats.cast<Py_ssize_t>());
}

// The scorers' names when the robustness did not give them.
py::list scorer_names_of(const Call& call, const py::object& sens) {
    py::list names;
    if (py::isinstance<py::dict>(sens) && !sens.contains("importances_mean")) {
        for (auto item : py::reinterpret_borrow<py::dict>(sens)) names.append(item.first);
    } else {
        // A lone Bunch does not name its scorer, so a scoring string serves as the name and
        // anything else becomes "score".
        names.append(py::isinstance<py::str>(call.scoring) ? py::str(call.scoring) : py::str("score"));
    }
    return names;
}

// Stores an entry for the model even when the section is off. That empty dict is what
// measure_model looks scorers up in, and what makes top_features return no names.
void measure_sensitivity(rt::Scope& s, const Call& call, const py::str& name, const py::object& model,
                         Measured& out, progress_hook::Bar& bar) {
    py::dict content;
    if (call.sensitivity) {
        bar.describe(py::str("report: sensitivity ({})").format(name));
        // The ranking uses one level, the largest of the curve: levels of 0.1, 0.2 and 0.5 give
        // 0.5.
        py::object level = number(s.g("np").attr("max")(call.noise_levels));
        const Py_ssize_t n = s.g("_num_samples")(call.X).cast<Py_ssize_t>();
        // The limit is inclusive: 20000 rows are all used, while 20001 rows are cut to 20000.
        const bool sampled = n > kSensitivityRows, dask = on_dask(call.X);
        out.sensitivity_rows = py::int_(sampled ? kSensitivityRows : n);
        // On every row, the robustness's clean scores are the sensitivity's baseline.
        py::dict known;
        // Scores can be reused only if both sections read the same rows, so a sampled run leaves
        // this empty, as does a Dask X of any size. An empty dict is passed on as None below.
        if (!sampled && !dask && !out.robustness.is_none()) known = out.robustness.attr("baseline_scores")[name];
        // A Dask X: the sampled rows, still on the workers, every one of them used.
        const py::object X = dask ? rows_of(s, call.X, out.dask_rows) : call.X;
        const py::object y = dask ? rows_of(s, call.y, out.dask_rows) : call.y;
        py::object sens = s.g("_noise_sensitivity_with_baseline")(
            model, X, y, "features"_a = call.features, "noise_kind"_a = call.noise_kind,
            "noise_level"_a = level,
            "n_repeats"_a = call.sensitivity_repeats, "scoring"_a = call.scoring, "n_jobs"_a = call.n_jobs,
            "random_state"_a = call.seed,
            "max_samples"_a = sampled && !dask ? py::object(py::int_(kSensitivityRows)) : py::object(py::none()),
            "baseline"_a = known.size() ? py::object(known) : py::object(py::none()));
        // Only the first model gets here with an empty list; later models keep its names. This
        // must come before by_scorer, which files a lone result under the first name.
        if (rt::length(out.scorer_names) == 0) out.scorer_names = scorer_names_of(call, sens);
        for (auto sc : by_scorer(sens, out.scorer_names)) {
            py::object bunch = py::reinterpret_borrow<py::object>(sc.second);
            content[sc.first] = sensitivity_content(s, bunch);
            if (rt::length(out.feature_names) == 0) out.feature_names = py::list(bunch["feature_names"]);
        }
        bar.update(call.sensitivity_repeats.cast<Py_ssize_t>());
    }
    out.sensitivity[name] = content;
}

// Gathers all of one model's results under its name. The sensitivity goes first because the loop
// below may need its scorer names and baseline scores, and the residual panels need its feature
// ranking.
void measure_model(rt::Scope& s, const Call& call, const py::list& columns, const py::str& name,
                   const py::object& model, Measured& out, progress_hook::Bar& bar) {
    measure_sensitivity(s, call, name, model, out, bar);
    py::dict rob, base;
    // With neither robustness nor sensitivity there are no scorers, so both dicts are stored empty
    // and the name is still present as a key.
    for (py::handle scorer : out.scorer_names) {
        py::str sc = py::reinterpret_borrow<py::str>(scorer);
        if (!out.robustness.is_none()) {
            rob[sc] = robustness_content(s, out.robustness, name, sc);
            base[sc] = number(out.robustness.attr("baseline_scores")[name][sc]);
        } else if (out.sensitivity[name].contains(sc)) {
            base[sc] = out.sensitivity[name][sc]["baseline_score"];
        }
    }
    // A model gets an entry only when flip levels were computed; content_of leaves out the "flips"
    // key when no model has one.
    if (!out.robustness.is_none() && !out.robustness.attr("flip_levels").is_none()) {
        out.flips[name] = flips_content(s, out.robustness, name, call.X, columns);
    }
    out.robustness_content[name] = rob;
    out.baseline[name] = base;
    if (call.residuals) {
        bar.describe(py::str("report: residuals ({})").format(name));
        const bool dask = on_dask(call.X);
        // The first model triggers the gathering and sample_X then marks it as done, so later
        // models reuse the same local rows and do not fetch them again.
        if (dask && out.sample_X.is_none()) {
            std::tie(out.sample_X, out.sample_y) =
                gathered(s, rows_of(s, call.X, out.dask_rows), rows_of(s, call.y, out.dask_rows));
            out.residual_rows = s.g("_num_samples")(out.sample_X);
        }
        // Without the sensitivity the feature list is empty and only the prediction panel is
        // drawn. Responses kept from the robustness section spare residual_summary a second call
        // to the model; without them it gets an empty dict and calls the model itself.
        out.residuals[name] = residual_summary(s, model, dask ? out.sample_X : call.X, dask ? out.sample_y : call.y, columns,
                                               top_features(s, out.sensitivity[name]), call.seed,
                                               out.clean.contains(name) ? py::dict(out.clean[name]) : py::dict());
        bar.update(1);
    }
    bool classifier = rt::truth(s.g("is_classifier")(model));
    // The type is the class of the outermost object, so a pipeline shows as Pipeline and not as
    // its final step.
    out.model_info[name] = py::dict("name"_a = name, "type"_a = py::type::of(model).attr("__name__"),
                                    "task"_a = classifier ? "classification" : "regression");
}

// The indices tie this to the order of kSections: robustness, sensitivity, residuals.
py::list section_names(const Call& call) {
    py::list out;
    if (call.robustness) out.append(kSections[0]);
    if (call.sensitivity) out.append(kSections[1]);
    if (call.residuals) out.append(kSections[2]);
    return out;
}

// Call this after the measurements: the scorer names and the row counts come from what the
// sections stored in m.
py::dict settings_of(rt::Scope& s, const Call& call, const Measured& m) {
    py::object np = s.g("np");
    // The fractions are read from the result and not from the call; without the robustness section
    // the list is empty.
    py::object fractions = m.robustness.is_none() ? py::object(py::list()) : py::object(m.robustness.attr("worst_fractions"));
    py::dict settings(
        "noise_levels"_a = call.noise_levels,
        "worst_fractions"_a = py::list(np.attr("asarray")(fractions, "dtype"_a = "float64").attr("tolist")()),
        "n_repeats"_a = call.n_repeats, "scorers"_a = m.scorer_names, "random_state"_a = call.seed,
        "sensitivity_noise_level"_a = number(np.attr("max")(call.noise_levels)),
        "sensitivity_rows"_a = m.sensitivity_rows,
        "features"_a = plain_features(call.features), "noise_kind"_a = plain_kinds(call.noise_kind),
        "n_jobs"_a = call.n_jobs.is_none() ? py::object(py::none()) : py::object(py::int_(call.n_jobs)),
        "sections"_a = section_names(call),
        "flip_rtol"_a = call.flip_rtol.is_none() ? py::object(py::none()) : py::object(py::float_(call.flip_rtol)));
    // The key exists only when residuals were computed on a Dask X, so a reader has to allow for
    // its absence.
    if (!m.residual_rows.is_none()) settings["residual_rows"] = m.residual_rows;
    py::dict versions;
    for (const char* dist : {"vemra-diagnoser", "scikit-learn", "numpy", "pandas"}) {
        versions[dist] = s.g("package_version")(dist);
    }
    settings["versions"] = versions;
    return settings;
}

// Puts the measurements into the one dict that becomes the Report. The conditions are evaluated on
// that dict, so each section must be in place before evaluate_conditions runs; the outcomes and
// the verdict are added afterwards.
py::dict content_of(rt::Scope& s, const Call& call, const Measured& m, const py::list& columns) {
    py::object title = call.title;
    // Joining a dict walks its keys, so models named a and b give "Robustness report: a, b".
    if (title.is_none()) title = py::str("Robustness report: ") + py::str(", ").attr("join")(call.models);
    // A pandas Series brings its name along; a y without a name attribute, or no y at all, gives
    // None.
    py::object target = py::getattr(call.y, "name", py::none());
    py::dict data("n_samples"_a = s.g("_num_samples")(call.X), "n_columns"_a = rt::length(columns),
                  "columns"_a = columns, "features"_a = m.feature_names,
                  "target"_a = target.is_none() ? py::object(py::none()) : py::object(py::str(target)),
                  "unlabeled"_a = py::bool_(call.y.is_none()));
    py::dict content("title"_a = title, "data"_a = data, "models"_a = py::list(m.model_info.attr("values")()),
                     "settings"_a = settings_of(s, call, m), "baseline_scores"_a = m.baseline,
                     "robustness"_a = m.robustness_content, "sensitivity"_a = m.sensitivity,
                     "residuals"_a = m.residuals);
    if (m.flips.size()) content["flips"] = m.flips;
    py::list outcomes = evaluate_conditions(s, call.conditions, content);
    // With no conditions the loop does not run and the report passes.
    bool passed = true;
    for (py::handle o : outcomes) passed = passed && rt::truth(o["passed"]);
    content["conditions"] = outcomes;
    content["passed"] = py::bool_(passed);
    return content;
}

}  // namespace

// Runs the chosen sections and builds the Report. The robustness covers all models in one call,
// then each model is measured in the order of the dict, which is also the order of the entries in
// the content.
py::object evaluate(rt::Scope& s, const Call& call) {
    Py_ssize_t n_models = rt::length(call.models);
    auto bar = progress_hook::open("report", "steps", [&] {
        // The total has to equal the sum of the updates made by the measure functions. Ten
        // robustness repeats, five sensitivity repeats and residuals for three models give 10 + 3
        // * (5 + 1) = 28 steps.
        py::int_ per_model = py::int_((call.sensitivity ? call.sensitivity_repeats.cast<Py_ssize_t>() : 0) +
                                      (call.residuals ? 1 : 0));
        return py::int_((call.robustness ? call.robustness_repeats.cast<Py_ssize_t>() : 0) +
                        n_models * per_model.cast<Py_ssize_t>());
    });
    Measured m;
    py::list columns = columns_of(s, call.X, call.models);
    // Drawn once, before any model, so that each model's sensitivity and residuals read the same
    // rows and can be compared.
    if (on_dask(call.X)) m.dask_rows = sample_rows(s, call.X, call.seed, kSensitivityRows);
    with_merged_warnings(s, [&] {
        if (call.robustness) measure_robustness(s, call, m, bar);
        for (auto item : call.models) {
            measure_model(s, call, columns, py::reinterpret_borrow<py::str>(item.first),
                          py::reinterpret_borrow<py::object>(item.second), m, bar);
        }
    });
    py::object made = s.g("Report")(content_of(s, call, m, columns));
    bar.describe(py::str("report"));
    bar.finish();
    return made;
}

}  // namespace report
