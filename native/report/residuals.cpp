// Residual summaries: the residuals of one model against its prediction and
// its most sensitive features, as quantile bins over all samples, a LOWESS
// trend and a small sample of points (a feature whose values are not numbers:
// the quantiles by category); classifiers split by true class.
#include <string>

#include "report/report.hpp"

namespace report {
namespace {

using namespace pybind11::literals;

// Limits both the quantile bins and the categories. categories_of must not produce more codes than
// this, or bins would stop giving each code its own bin and the labels would no longer fit.
constexpr Py_ssize_t kBins = 20;
// Upper limit on the samples passed to the LOWESS fit; the bins still use all samples.
constexpr Py_ssize_t kTrendPoints = 2000;
constexpr Py_ssize_t kShownPoints = 400;
constexpr Py_ssize_t kCurvePoints = 200;

// The values, the prediction and each mask share one row order, that of X and y, so panel can
// apply one mask to all of them.
struct Residuals {
    py::object values;      // float residuals, one per sample
    py::object prediction;  // what the prediction panel plots them against
    py::str prediction_label;
    py::str kind;
    py::list groups;        // (label, mask or None)
};

// predict_proba's output: one row per sample, one column per class.
void check_proba_shape(const py::object& proba, Py_ssize_t n, Py_ssize_t n_classes) {
    py::tuple shape = proba.attr("shape");
    // Checked here because numpy would not always object: a single column would broadcast against
    // the one-hot matrix of three classes and give wrong residuals without an error.
    if (rt::length(shape) == 2 && shape[0].cast<Py_ssize_t>() == n && shape[1].cast<Py_ssize_t>() == n_classes) return;
    rt::raise(PyExc_ValueError, "predict_proba of the model returned an array of shape " +
                                    py::str(shape).cast<std::string>() + " for " + std::to_string(n) + " samples and " +
                                    std::to_string(n_classes) + " classes (classes_); expected (" + std::to_string(n) +
                                    ", " + std::to_string(n_classes) + ")");
}

// The model's response to X by `method`: the one already made, else a call.
py::object response(const py::object& estimator, const char* method, const py::object& X, const py::dict& known) {
    // The key is the method's name, so a stored predict result does not stand in for
    // predict_proba.
    if (known.contains(method)) return known[method];
    return estimator.attr(method)(X);
}

// Picks one of four definitions of a residual: the signed error for a regressor, the signed error
// of the second class's probability for two classes, the probability missing from the true class
// for other class counts, and a 0 or 1 error when there is no predict_proba.
Residuals compute(rt::Scope& s, const py::object& estimator, const py::object& X, const py::object& y,
                  const py::dict& known) {
    py::object np = s.g("np");
    // Flattened so that a y of shape (n, 1) does not broadcast against n predictions into an n by
    // n matrix.
    py::object target = np.attr("asarray")(y).attr("ravel")();
    Residuals r;
    if (!rt::truth(s.g("is_classifier")(estimator))) {
        r.prediction = np.attr("asarray")(response(estimator, "predict", X, known), "dtype"_a = "float64").attr("ravel")();
        // Positive where the model predicts too low: a y of 10 against a prediction of 8 gives 2.
        r.values = np.attr("asarray")(target, "dtype"_a = "float64") - r.prediction;
        r.prediction_label = py::str("prediction");
        r.kind = py::str("y minus the prediction");
        r.groups.append(py::make_tuple(py::str("all"), py::none()));
        return r;
    }
    py::object classes = py::hasattr(estimator, "classes_") ? py::object(estimator.attr("classes_"))
                                                            : py::object(np.attr("unique")(target));
    classes = np.attr("asarray")(classes);
    // A column of targets against a row of classes broadcasts to one row per sample and one column
    // per class. With classes a, b and c, a target of c gives false, false, true. A target outside
    // the classes gives a row of false and so falls in no group.
    py::object onehot = rt::compare_eq(target.attr("__getitem__")(py::make_tuple(rt::colon(), py::none())),
                                       classes.attr("__getitem__")(py::make_tuple(py::none(), rt::colon())));
    Py_ssize_t n_classes = rt::length(classes);
    if (py::hasattr(estimator, "predict_proba")) {
        py::object proba = np.attr("asarray")(response(estimator, "predict_proba", X, known), "dtype"_a = "float64");
        check_proba_shape(proba, rt::length(target), n_classes);
        if (n_classes == 2) {
            py::object second = proba[py::make_tuple(rt::colon(), 1)];
            py::object label = py::object(onehot[py::make_tuple(rt::colon(), 1)]).attr("astype")("float64");
            // The sign shows the direction of the error: a probability of 0.8 gives 0.2 for a
            // sample of the second class and -0.8 for one of the first.
            r.values = label - second;
            r.prediction = second;
            r.prediction_label = py::str("probability of class {}").format(py::str(classes[py::int_(1)]));
            r.kind = py::str("label (1 for class {}) minus its probability").format(py::str(classes[py::int_(1)]));
        } else {
            // The one-hot row blanks all but the true class: probabilities 0.2, 0.7 and 0.1 with
            // the second class true leave 0.7, a residual of 0.3. This relies on the columns of
            // predict_proba following the order of classes.
            py::object true_proba = np.attr("sum")(proba * onehot, "axis"_a = 1);
            r.values = py::float_(1.0) - true_proba;
            r.prediction = np.attr("max")(proba, "axis"_a = 1);
            r.prediction_label = py::str("largest class probability");
            r.kind = py::str("one minus the probability of the true class");
        }
    } else {
        py::object predicted = np.attr("asarray")(response(estimator, "predict", X, known)).attr("ravel")();
        r.values = rt::compare(predicted, target, Py_NE).attr("astype")("float64");
        // The argmax of a row of booleans is the position of its first true entry, so a prediction
        // of b among a, b and c becomes 1.0. Class names may be text, and the panel needs numbers
        // on its x axis.
        r.prediction = np.attr("argmax")(
            rt::compare_eq(predicted.attr("__getitem__")(py::make_tuple(rt::colon(), py::none())),
                           classes.attr("__getitem__")(py::make_tuple(py::none(), rt::colon()))),
            "axis"_a = 1).attr("astype")("float64");
        r.prediction_label = py::str("predicted class (index)");
        r.kind = py::str("1 where the predicted class is wrong, else 0");
    }
    // Groups follow the true class, not the predicted one. A class without samples keeps its
    // group, with a mask that selects nothing.
    for (Py_ssize_t i = 0; i < n_classes; ++i) {
        r.groups.append(py::make_tuple(py::str(classes[py::int_(i)]),
                                       onehot[py::make_tuple(rt::colon(), i)]));
    }
    return r;
}

// Quantile bins of x (each distinct value its own bin when there are few)
// with the count and the quantiles of the residuals in each.
py::dict bins(rt::Scope& s, const py::object& x, const py::object& res) {
    py::object np = s.g("np");
    py::dict out;
    py::list centre, lo, hi, count, q10, q25, q50, q75, q90;
    // An empty x skips the work but still returns each key with an empty list, so callers need no
    // special case.
    if (rt::length(x) > 0) {
        py::object distinct = np.attr("unique")(x);
        py::object index, edges;
        Py_ssize_t nb;
        bool discrete = rt::length(distinct) <= kBins;
        if (discrete) {
            edges = distinct;
            // The distinct values are sorted and contain each x, so the search returns the exact
            // position of its value.
            index = np.attr("searchsorted")(distinct, x);
            nb = rt::length(distinct);
        } else {
            // Heavy ties make several quantiles equal, and unique merges them, so there may be
            // fewer than kBins bins. At least two edges remain, since more than kBins distinct
            // values lie between the smallest and the largest.
            edges = np.attr("unique")(np.attr("quantile")(x, np.attr("linspace")(0.0, 1.0, kBins + 1)));
            nb = rt::length(edges) - 1;
            // Bins include their lower edge and exclude the upper one, except the last. With edges
            // 0, 1 and 5, an x of 1 goes to bin 1; the maximum 5 would land in bin 2, which does
            // not exist, and the clip brings it back to bin 1.
            index = np.attr("clip")(np.attr("searchsorted")(edges, x, "side"_a = "right") - py::int_(1), 0, nb - 1);
        }
        py::object qs = np.attr("asarray")(rt::list(0.1, 0.25, 0.5, 0.75, 0.9));
        for (Py_ssize_t b = 0; b < nb; ++b) {
            py::object mask = rt::compare_eq(index, py::int_(b));
            Py_ssize_t n = py::int_(np.attr("count_nonzero")(mask)).cast<Py_ssize_t>();
            // Quantile edges are interpolated and can fall between samples, so a bin may hold
            // none; it is left out, and the lists can be shorter than nb.
            if (n == 0) continue;
            py::object xb = x[mask];
            py::object q = np.attr("quantile")(res[mask], qs);
            centre.append(number(np.attr("mean")(xb)));
            lo.append(number(discrete ? edges[py::int_(b)] : edges[py::int_(b)]));
            // A discrete bin has no width and ends at its own value; a quantile bin ends at the
            // next edge.
            hi.append(number(discrete ? edges[py::int_(b)] : edges[py::int_(b + 1)]));
            count.append(py::int_(n));
            q10.append(number(q[py::int_(0)]));
            q25.append(number(q[py::int_(1)]));
            q50.append(number(q[py::int_(2)]));
            q75.append(number(q[py::int_(3)]));
            q90.append(number(q[py::int_(4)]));
        }
    }
    out["x"] = centre;
    out["lo"] = lo;
    out["hi"] = hi;
    out["count"] = count;
    out["q10"] = q10;
    out["q25"] = q25;
    out["q50"] = q50;
    out["q75"] = q75;
    out["q90"] = q90;
    return out;
}

// Describes one group of one numeric panel: bins over all its samples, then a trend and shown
// points from a random subset. The generator is shared by all panels of a model, so a change in
// the order or number of draws changes the points of later panels.
py::dict group_summary(rt::Scope& s, const py::object& x, const py::object& res, const py::object& label,
                       const py::object& rng) {
    py::object np = s.g("np");
    Py_ssize_t n = rt::length(x);
    py::dict g;
    g["label"] = label;
    g["n"] = py::int_(n);
    g["bins"] = bins(s, x, res);
    py::dict trend("x"_a = py::list(), "y"_a = py::list());
    py::dict sample("x"_a = py::list(), "y"_a = py::list());
    if (n > 0) {
        // Drawn without replacement, then put back in row order: 5000 samples give 2000 of them,
        // 300 give all 300.
        py::object pick = np.attr("sort")(rng.attr("choice")(n, std::min(n, kTrendPoints), "replace"_a = false));
        py::object xs = x[pick];
        py::object rs = res[pick];
        // With fewer than three distinct x values the trend stays empty, while the bins and the
        // points are still filled.
        if (n >= 3 && rt::length(np.attr("unique")(xs)) >= 3) {
            py::object lowess = py::module_::import("statsmodels.nonparametric.smoothers_lowess").attr("lowess");
            // A flat stretch of x gives 0/0 in the local fits: NaN there, and no warning.
            py::object quiet = np.attr("errstate")("all"_a = "ignore");
            // The context is entered by hand, so both the normal path and the catch block must
            // leave it; otherwise numpy's floating-point warnings would stay off for the code that
            // runs afterwards.
            quiet.attr("__enter__")();
            py::object fitted;
            try {
                // delta: points closer than 1 % of the range share a local fit.
                py::object delta = np.attr("ptp")(xs) * py::float_(0.01);
                // Each local fit uses half of the points, with one reweighting pass against
                // outliers. The result is sorted by x, with x in column 0 and the fitted value in
                // column 1.
                fitted = lowess(rs, xs, "frac"_a = 0.5, "it"_a = 1, "delta"_a = delta, "return_sorted"_a = true);
            } catch (...) {
                quiet.attr("__exit__")(py::none(), py::none(), py::none());
                throw;
            }
            quiet.attr("__exit__")(py::none(), py::none(), py::none());
            // The curve, thinned to evenly spaced points of the sorted fit.
            Py_ssize_t m = rt::length(fitted);
            // Both ends are kept and the positions between are truncated to whole numbers: 2000
            // fitted points give 0, 10, 20 and so on up to 1999. unique removes any position that
            // truncation repeats.
            py::object keep = np.attr("unique")(
                np.attr("linspace")(0, m - 1, std::min(m, kCurvePoints)).attr("astype")("int64"));
            py::object curve = fitted[keep];
            trend["x"] = numbers(s, curve[py::make_tuple(rt::colon(), 0)]);
            trend["y"] = numbers(s, curve[py::make_tuple(rt::colon(), 1)]);
        }
        // The shown points are the start of a shuffle of the trend's samples, so they are a subset
        // of what the curve was fitted to. The slice also copes with fewer than kShownPoints
        // samples.
        py::object shown = py::object(rng.attr("permutation")(rt::length(pick)))[rt::slice(py::none(), py::int_(kShownPoints))];
        shown = np.attr("sort")(shown);
        sample["x"] = numbers(s, xs[shown]);
        sample["y"] = numbers(s, rs[shown]);
    }
    g["lowess"] = trend;
    g["sample"] = sample;
    return g;
}

// The column of feature `name`, as X holds it.
py::object column_of(rt::Scope& s, const py::object& X, const py::list& columns, const py::object& name) {
    // The name must be spelled as in columns, since index raises ValueError when it is not found.
    py::object position = py::int_(columns.attr("index")(name));
    // Selection by position works whatever the frame's own labels are; columns holds them as text,
    // so an integer label would not match.
    if (py::isinstance(X, s.g("pd").attr("DataFrame"))) return X.attr("iloc")[py::make_tuple(rt::colon(), position)];
    return s.g("np").attr("asarray")(X)[py::make_tuple(rt::colon(), position)];
}

// The values of feature `name` as floats, or None when they are not numbers.
py::object feature_values(rt::Scope& s, const py::object& X, const py::list& columns, const py::object& name) {
    py::object np = s.g("np");
    py::object column = column_of(s, X, columns, name);
    try {
        return np.attr("asarray")(column, "dtype"_a = "float64").attr("ravel")();
    } catch (py::error_already_set& e) {
        // Only these two errors mean that the values are not numbers; others go on to the caller.
        // A column holding "red" ends as None, and residual_summary then turns to categories_of.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return py::none();
    }
}

// A feature whose values are not numbers, as categories: each sample's code
// (a float, for the bins) and each code's label. The kBins - 1 most frequent
// values (by count, then by text) keep their own; where there are more, the
// rest share one ("other"), and missing values have one of their own.
struct Categories {
    py::object codes;
    py::list labels;
};

Categories categories_of(rt::Scope& s, const py::object& X, const py::list& columns, const py::object& name) {
    py::object np = s.g("np"), pd = s.g("pd");
    py::object column = column_of(s, X, columns, name);
    // asarray drops the index of a pandas column, so the new Series is numbered from 0 and its
    // codes line up with the residuals by position.
    py::object values = pd.attr("Series")(np.attr("asarray")(column, "dtype"_a = "object"));
    py::object missing = values.attr("isna")();
    py::object text = values.attr("where")(~missing, "").attr("astype")("str");
    // Sorting by text first and then stably by count settles ties alphabetically: counts of 3 for
    // b, 3 for a and 5 for c give c, a, b.
    py::object counts = py::object(text[~missing]).attr("value_counts")().attr("sort_index")().attr("sort_values")(
        "ascending"_a = false, "kind"_a = "stable");
    const bool any_missing = rt::truth(missing.attr("any")());
    const Py_ssize_t distinct = rt::length(counts), room = kBins - (any_missing ? 1 : 0);
    // Keeps the total within kBins. With 25 distinct values, 19 keep their own code and one is
    // shared; if values are missing too, 18 keep theirs and the last two codes go to "other" and
    // "missing".
    const Py_ssize_t kept = distinct <= room ? distinct : room - 1;
    Categories c;
    for (Py_ssize_t i = 0; i < kept; ++i) c.labels.append(counts.attr("index")[py::int_(i)]);
    py::object lookup = pd.attr("Series")(np.attr("arange")(kept, "dtype"_a = "float64"), "index"_a = c.labels);
    py::object codes = text.attr("map")(lookup);
    if (kept < distinct) {
        // Texts outside the lookup come out of the map as NaN and take the first unused code.
        // Missing values may be caught here as well, so the mask below has to come after this
        // step.
        codes = codes.attr("fillna")(py::float_(static_cast<double>(kept)));
        c.labels.append(py::str("other ({} values)").format(distinct - kept));
    }
    if (any_missing) {
        // The code is the number of labels so far, so it must be taken before the label is
        // appended; that keeps each code equal to its label's position.
        codes = codes.attr("mask")(missing, py::float_(static_cast<double>(rt::length(c.labels))));
        c.labels.append(py::str("missing"));
    }
    c.codes = codes.attr("to_numpy")("dtype"_a = "float64");
    return c;
}

// The quantiles of the residuals in each category, labelled; no trend.
py::dict category_summary(rt::Scope& s, const py::object& codes, const py::object& res, const py::object& label,
                          const py::list& labels) {
    // There are at most kBins codes, so bins gives each one a bin of its own; categories without
    // samples in this group do not appear.
    py::dict b = bins(s, codes, res);
    py::list named;
    for (py::handle code : b["x"]) {
        // The centre is the mean of equal whole codes and hence the code itself, which makes it
        // usable as an index into the labels.
        named.append(labels[static_cast<std::size_t>(code.cast<double>())]);
    }
    b["x"] = named;
    b["lo"] = named;
    b["hi"] = named;
    // Uses the same keys as group_summary, with an empty trend and sample, so both kinds of panel
    // can be read alike.
    return py::dict("label"_a = label, "n"_a = rt::length(codes), "bins"_a = b,
                    "lowess"_a = py::dict("x"_a = py::list(), "y"_a = py::list()),
                    "sample"_a = py::dict("x"_a = py::list(), "y"_a = py::list()));
}

// The residuals against x (numbers), or against categories (labels given).
py::dict panel(rt::Scope& s, const Residuals& r, const py::object& against, const py::object& label,
               const py::object& x, const py::object& rng, const py::object& categories = py::none()) {
    py::object np = s.g("np");
    py::list groups;
    for (py::handle g : r.groups) {
        py::object mask = g[py::int_(1)];
        py::object xg = mask.is_none() ? x : py::object(x[mask]);
        py::object rg = mask.is_none() ? r.values : py::object(r.values[mask]);
        // A sample is kept only if both its x and its residual are finite, so a group's n can be
        // smaller than its class.
        py::object keep = np.attr("isfinite")(xg) & np.attr("isfinite")(rg);
        groups.append(categories.is_none() ? group_summary(s, xg[keep], rg[keep], g[py::int_(0)], rng)
                                           : category_summary(s, xg[keep], rg[keep], g[py::int_(0)], categories));
    }
    return py::dict("against"_a = against, "label"_a = label, "categorical"_a = !categories.is_none(),
                    "groups"_a = groups);
}

}  // namespace

py::dict residual_summary(rt::Scope& s, const py::object& estimator, const py::object& X,
                          const py::object& y, const py::list& columns,
                          const py::list& top_features, const py::object& seed, const py::dict& known) {
    py::object np = s.g("np");
    // The model's response is obtained once and all panels and the summary share these residuals.
    Residuals r = compute(s, estimator, X, y, known);
    py::object rng = np.attr("random").attr("default_rng")(seed);
    py::list panels;
    // The prediction panel comes first, then the features in their order of sensitivity.
    panels.append(panel(s, r, py::str("prediction"), r.prediction_label, r.prediction, rng));
    for (py::handle name : top_features) {
        py::object feature = py::reinterpret_borrow<py::object>(name);
        py::object x = feature_values(s, X, columns, feature);
        if (!x.is_none()) {
            panels.append(panel(s, r, py::str(name), py::str(name), x, rng));
            continue;
        }
        Categories c = categories_of(s, X, columns, feature);
        panels.append(panel(s, r, py::str(name), py::str(name), c.codes, rng, c.labels));
    }
    py::list summary;
    py::object qs = np.attr("asarray")(rt::list(0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0));
    for (py::handle g : r.groups) {
        py::object mask = g[py::int_(1)];
        py::object values = mask.is_none() ? r.values : py::object(r.values[mask]);
        // Only the residual has to be finite here, so n can exceed that of a panel whose feature
        // has missing values.
        values = values[np.attr("isfinite")(values)];
        py::dict entry("label"_a = g[py::int_(0)], "n"_a = rt::length(values));
        // An empty group has no mean or quantiles and gets None and an empty list in their place.
        bool any = rt::length(values) > 0;
        entry["mean"] = any ? number(np.attr("mean")(values)) : py::object(py::none());
        entry["std"] = any ? number(np.attr("std")(values)) : py::object(py::none());
        entry["quantiles"] = any ? numbers(s, np.attr("quantile")(values, qs)) : py::object(py::list());
        summary.append(entry);
    }
    // The levels are stored next to the summary because each entry's quantiles are listed in this
    // order; levels 0 and 1 are the minimum and the maximum.
    return py::dict("kind"_a = r.kind, "top_features"_a = top_features, "panels"_a = panels,
                    "summary"_a = summary,
                    "quantile_levels"_a = py::list(qs.attr("tolist")()));
}

}  // namespace report
