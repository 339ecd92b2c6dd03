// ResidualPlot: the residuals of one fitted model against its features, its
// target or its prediction.
#include <string>

#include "common/progress_hook.hpp"
#include "gaplens/gaplens.hpp"
#include "common/dask_input.hpp"

namespace gaplens {
namespace {

using namespace pybind11::literals;

constexpr const char* kClassDoc =
    "Residuals (observed target minus prediction) of one fitted model.\n\n"
    "fit(x, y) stores the test data; plot_single() returns the residuals,\n"
    "diagnose_residual(name) the residual result of a feature, the target or the\n"
    "prediction for ResidualGraph.plot_residual, show() a quick residual plot and\n"
    "multi_plot() a grid of residual plots of many features.";

constexpr const char* kInitDoc =
    "Store the model, the feature names, the target's name and the feature descriptions.\n\n"
    "meta maps each feature name to a mapping whose 'type' is the feature's kind,\n"
    "such as 'continuous' or 'categorical'.";

constexpr const char* kFitDoc =
    "Store the test data x (2-D array) and target y.\n\n"
    "Missing feature names become x1, x2, ...; missing descriptions make every\n"
    "feature 'continuous'.";

constexpr const char* kMultiPlotDoc =
    "Draw the residuals against the features at the column positions of\n"
    "feature_list (all columns when None), cols_per_row plots per row.\n\n"
    "The grid figure is left open; it is neither laid out nor shown.";

constexpr const char* kPlotSingleDoc =
    "Return the residuals: y minus the prediction for a regressor, minus the\n"
    "probability of the last class for a classifier.";

constexpr const char* kDiagnoseDoc =
    "Return the residual result of one variable for ResidualGraph.plot_residual.\n\n"
    "'predict' or a name ending in '_predict' selects the prediction, target_name\n"
    "the target, any other name the feature of that name.";

constexpr const char* kShowDoc =
    "Show the residuals against one variable, given by name or, when feature_name\n"
    "is None, by its position feature_id among the feature names.";

// Only a plain list of names is converted. The array matters in diagnose_residual, where comparing
// it with a name must give one result per element; a list compared with a string gives a single
// False. None is kept for fit to fill in.
void init(rt::Scope& s, py::object self, py::object estimator, py::object feature_names,
          py::object target_name, py::object meta) {
    self.attr("estimator") = estimator;
    if (rt::exact_type(feature_names, &PyList_Type)) {
        feature_names = s.g("np").attr("array")(feature_names);
    }
    self.attr("feature_names") = feature_names;
    self.attr("target_name") = target_name;
    self.attr("meta") = meta;
}

// Must run before the residual and plotting methods, which read x and y from the object. Names are
// settled before descriptions, because the default descriptions are keyed by the names. Values
// that are already set are left alone.
void fit(rt::Scope& s, py::object self, py::object x, py::object y) {
    self.attr("x") = x;
    self.attr("y") = y;
    if (py::object(self.attr("feature_names")).is_none()) {
        py::object array = s.g("np").attr("array");
        py::list names;
        // Column positions count from 0 but the names from 1: an x of shape (50, 3) gives x1, x2
        // and x3.
        for (py::handle i : s.g("range")(x.attr("shape")[py::int_(1)])) {
            names.append(py::str("x") + py::str(i + py::int_(1)));
        }
        self.attr("feature_names") = array(names);
    }
    if (py::object(self.attr("meta")).is_none()) {
        py::dict meta;
        for (py::handle name : self.attr("feature_names")) {
            py::dict entry;
            entry["type"] = "continuous";
            meta[name] = entry;
        }
        self.attr("meta") = meta;
    }
}

// The residual comes from the class probability for a classifier and from the predicted value
// otherwise. With classes 0 and 1 and a probability of 0.7, a true 1 gives 0.3 and a true 0 gives
// -0.7; plot_classification relies on this sign to tell the classes apart.
py::object plot_single(rt::Scope& s, py::object self) {
    bool classifier = rt::truth(s.g("is_classifier")(self.attr("estimator")));
    // Flattened so that both operands are one-dimensional. A target of shape (n, 1) minus a
    // prediction of shape (n,) would broadcast to an n x n array instead of n residuals.
    py::object observed = self.attr("y").attr("ravel")();
    py::object estimator = self.attr("estimator");
    py::object fitted;
    if (classifier) {
        py::object proba = estimator.attr("predict_proba")(self.attr("x"));
        fitted = py::object(proba[py::make_tuple(rt::colon(), -1)]).attr("ravel")();
    } else {
        fitted = estimator.attr("predict")(self.attr("x")).attr("ravel")();
    }
    return dask_input::concrete(observed - fitted);
}

py::object diagnose_residual(rt::Scope& s, py::object self, py::object feature_name) {
    // Called through the object, so a Python subclass that overrides plot_single changes the
    // residuals used here and in show.
    py::object residual = self.attr("plot_single")();
    py::str task_type(rt::truth(s.g("is_regressor")(self.attr("estimator"))) ? "Regression"
                                                                            : "Classification");
    py::object values, kind, plot_type;
    // The part after the last underscore: "price_predict" gives "predict", and a name without an
    // underscore gives itself. This test comes before the others, so a target or feature whose
    // name ends in "_predict" is read as the prediction.
    py::object last = feature_name.attr("split")("_")[py::int_(-1)];
    if (rt::eq(last, py::str("predict"))) {
        py::object estimator = self.attr("estimator");
        // For a classifier these are the predicted labels, hence the categorical kind below, while
        // the residual is still based on the probability.
        values = estimator.attr("predict")(self.attr("x")).attr("ravel")();
        kind = py::str(rt::truth(s.g("is_classifier")(self.attr("estimator"))) ? "categorical"
                                                                              : "continuous");
        plot_type = py::str("no_class");
    } else if (rt::eq(feature_name, self.attr("target_name"))) {
        values = self.attr("y").attr("ravel")();
        kind = py::str(rt::eq(task_type, py::str("Regression")) ? "continuous" : "categorical");
        plot_type = py::str("no_class");
    } else {
        // where returns a tuple holding one index array, and the two subscripts below take its
        // first entry. With names a, b, c, the name "b" gives index 1. A repeated name selects its
        // first column, and an unknown one raises IndexError on the empty array.
        py::object where = s.g("np").attr("where")(
            rt::compare_eq(self.attr("feature_names"), feature_name));
        py::object col = where[py::int_(0)][py::int_(0)];
        values = column(self.attr("x"), col);
        // The description is looked up by name, not by position, so a given meta needs an entry
        // with a "type" for each feature asked for.
        kind = self.attr("meta")[feature_name]["type"];
        plot_type = py::str("with_class");
    }
    py::dict data;
    data["x"] = dask_input::concrete(values);
    data["residual"] = residual;
    py::dict result;
    result["task_type"] = task_type;
    result["feature"] = feature_name;
    result["type"] = kind;
    result["plot_type"] = plot_type;
    result["data"] = data;
    return std::move(result);
}

void show(rt::Scope& s, py::object self, py::object feature_name, py::object feature_id,
          py::object figsize) {
    // A given name wins and feature_id is then ignored. Once resolved, the name follows the same
    // path as in diagnose_residual, so a target or prediction name works here too.
    if (feature_name.is_none()) feature_name = self.attr("feature_names")[feature_id];
    py::object res = self.attr("diagnose_residual")(feature_name);
    py::object values = res["data"]["x"];
    py::object residual = res["data"]["residual"];
    s.g("plt").attr("figure")("figsize"_a = figsize);
    // Always points, whatever the type of the variable, and with the residuals' own signs: unlike
    // in ResidualGraph, those of class 0 stay below the zero line.
    s.g("plt").attr("scatter")(values, residual);
    s.g("plt").attr("title")("Residual Plot", "fontsize"_a = 15);
    s.g("plt").attr("xlabel")(feature_name, "fontsize"_a = 12);
    s.g("plt").attr("ylabel")("Residual", "fontsize"_a = 12);
    s.g("plt").attr("axhline")("y"_a = 0, "color"_a = "black", "linestyle"_a = "-");
    s.g("plt").attr("tight_layout")();
    s.g("plt").attr("show")();
}

// ceil(n / cols) as an int; n / cols is true division, so cols == 0 raises
// ZeroDivisionError.
py::object grid_rows(rt::Scope& s, const py::object& n, const py::object& cols) {
    // The division must stay fractional for the rounding up to work: 10 plots at 4 per row give
    // 2.5 and so 3 rows, where integer division would drop the last two plots.
    py::object ceil = s.g("np").attr("ceil");
    return py::int_(ceil(n / cols));
}

// The selection is kept on the object as feature_list, replacing that of an earlier call. Its
// entries are column positions, not names, since they index both x and feature_names.
void multi_plot(rt::Scope& s, py::object self, py::object feature_list, py::object cols_per_row) {
    if (feature_list.is_none()) {
        py::object arange = s.g("np").attr("arange");
        py::object width = self.attr("x").attr("shape")[py::int_(1)];
        self.attr("feature_list") = arange(width).attr("tolist")();
    } else {
        self.attr("feature_list") = feature_list;
    }
    py::object n = py::int_(rt::length(self.attr("feature_list")));

    py::object figure = s.g("plt").attr("figure");
    // Each cell gets 5.2 by 4 inches: 10 features at 4 per row make a figure 20.8 wide and 12
    // high.
    py::object width = py::float_(5.2) * cols_per_row;
    py::object height = py::int_(4) * grid_rows(s, n, cols_per_row);
    py::object fig = figure("figsize"_a = py::make_tuple(width, height));

    py::object grid_spec = s.g("gridspec").attr("GridSpec");
    py::object rows = grid_rows(s, n, cols_per_row);
    py::object outer = grid_spec(rows, cols_per_row, "wspace"_a = 0.25, "hspace"_a = 0.35);

    auto bar = progress_hook::open("ResidualPlot.multi_plot", "plots", [&] { return n; });
    // Counts the plots drawn, apart from the feature positions: for a feature_list of [7, 2],
    // column 7 goes to cell 0 and column 2 to cell 1.
    Py_ssize_t idx = 0;
    for (py::handle feature_idx : self.attr("feature_list")) {
        py::object subplot = s.g("plt").attr("Subplot");
        // A single index into the grid runs row by row, so with 4 per row cell 5 is the second
        // plot of the second row. The axes join the figure only at add_subplot below.
        py::object ax = subplot(fig, outer[py::int_(idx)]);
        py::object scatter = ax.attr("scatter");
        py::object values = column(self.attr("x"), feature_idx);
        py::object observed = self.attr("y").attr("ravel")();
        py::object estimator = self.attr("estimator");
        py::object predicted = estimator.attr("predict")(self.attr("x")).attr("ravel")();
        std::vector<py::object> shown = dask_input::concrete({values, observed - predicted});
        scatter(shown[0], shown[1]);
        py::object set_title = ax.attr("set_title");
        set_title(self.attr("feature_names")[feature_idx], "fontsize"_a = 15);
        fig.attr("add_subplot")(ax);
        bar.update(1);
        ++idx;
    }
    bar.finish();
}

}  // namespace

// Calls build on each other: show resolves a name and calls diagnose_residual, which calls
// plot_single for the residuals. multi_plot works out its own from the stored model and data.
py::object make_residual_plot(const rt::Module& m) {
    return m.cls("ResidualPlot", kClassDoc)
        .method({"__init__", {"self", "estimator", "feature_names", "target_name", "meta"},
                 py::make_tuple(py::none(), py::none(), py::none()), kInitDoc, 22},
                init)
        .method({"fit", {"self", "x", "y"}, py::tuple(), kFitDoc, 40}, fit)
        .method({"multi_plot", {"self", "feature_list", "cols_per_row"},
                 py::make_tuple(py::none(), 4), kMultiPlotDoc, 60},
                multi_plot)
        .method({"plot_single", {"self"}, py::tuple(), kPlotSingleDoc, 90}, plot_single)
        .method({"diagnose_residual", {"self", "feature_name"}, py::tuple(), kDiagnoseDoc, 110},
                diagnose_residual)
        .method({"show", {"self", "feature_name", "feature_id", "figsize"},
                 py::make_tuple(py::none(), py::none(), py::make_tuple(8, 6)), kShowDoc, 150},
                show)
        .create();
}

}  // namespace gaplens
