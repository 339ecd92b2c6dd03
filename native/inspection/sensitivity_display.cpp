// SensitivityDisplay: the score lost to noise in each feature alone, one
// horizontal box per feature over the repeats, sorted by the mean loss.
#include "inspection/displays.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

// Draws a noise_sensitivity result as horizontal box plots and registers the Python class that
// does so. from_estimator computes a result and passes it to from_result, which builds the object
// and calls plot; a caller may also construct the object and call plot directly. The constructor
// only stores its arguments, so plot validates them again. The artists, axes and drawn feature
// names become attributes of the object at the end of plot.
constexpr const char* kClassDoc = R"(Noise sensitivity visualization.

It is recommended to use :meth:`~SensitivityDisplay.from_estimator` or
:meth:`~SensitivityDisplay.from_result` to create a `SensitivityDisplay`. All
parameters are stored as attributes.

Parameters
----------
result : Bunch or dict of str to Bunch
    The result of :func:`noise_sensitivity`: one Bunch, or a Bunch per
    scorer when several were asked for.

scorer : str, default=None
    With a dict of Bunches, the scorer to draw (None means the first). With
    one Bunch, only the name of the score on the axis label.

Attributes
----------
ax_ : matplotlib Axes
    Axes with the importances.

figure_ : matplotlib Figure
    Figure containing the axes.

boxes_ : dict
    The artists of the boxes, as returned by ``Axes.boxplot``.

feature_names_ : list of str
    The features drawn, from the bottom of the axes to the top (increasing
    mean importance).

See Also
--------
noise_sensitivity : Score lost to noise in each feature alone.
RobustnessDisplay : Scores by noise level and by worst-served fraction.

Examples
--------
>>> import matplotlib.pyplot as plt
>>> from sklearn.datasets import load_diabetes
>>> from sklearn.linear_model import Ridge
>>> from vemra.diagnoser.inspection import SensitivityDisplay
>>> X, y = load_diabetes(return_X_y=True, as_frame=True)
>>> model = Ridge().fit(X, y)
>>> display = SensitivityDisplay.from_estimator(model, X, y, n_repeats=5, random_state=0)
>>> plt.show()  # doctest: +SKIP
)";

constexpr const char* kFromEstimatorDoc = R"(Plot the score each feature's noise costs a fitted estimator.

Runs :func:`noise_sensitivity` and plots its result.

Parameters
----------
estimator : estimator instance
    A fitted estimator.

X : {array-like, DataFrame} of shape (n_samples, n_features)
    Input values.

y : array-like of shape (n_samples,) or None, default=None
    Target values. None draws the agreement with the model's own prediction
    on the clean data, as :func:`noise_sensitivity` scores it without labels.

scorer : str, default=None
    The scorer to draw when ``scoring`` names several. None means the first.

ax : matplotlib Axes, default=None
    Axes object to plot on. If `None`, a new figure and axes is created.

max_features : int, default=None
    Draw only this many features, those with the greatest mean
    importance. None draws every feature.

**kwargs : dict
    Keyword arguments of :func:`noise_sensitivity` (``features``,
    ``noise_level``, ``n_repeats``, ``scoring``, ``n_jobs``,
    ``random_state``, ``sample_weight``, ``max_samples``).

Returns
-------
display : SensitivityDisplay
    Object that stores the result and the computed values.
)";

constexpr const char* kFromResultDoc = R"(Plot a result of :func:`noise_sensitivity`.

Parameters
----------
result : Bunch or dict of str to Bunch
    The result to draw.

scorer : str, default=None
    With a dict of Bunches, the scorer to draw (None means the first).

ax : matplotlib Axes, default=None
    Axes object to plot on. If `None`, a new figure and axes is created.

max_features : int, default=None
    Draw only this many features, those with the greatest mean
    importance. None draws every feature.

Returns
-------
display : SensitivityDisplay
    Object that stores the result and the computed values.
)";

constexpr const char* kPlotDoc = R"(Plot visualization.

Parameters
----------
ax : matplotlib Axes, default=None
    Axes object to plot on. If `None`, a new figure and axes is created.

max_features : int, default=None
    Draw only this many features, those with the greatest mean
    importance. None draws every feature.

Returns
-------
display : SensitivityDisplay
    Object that stores computed values.
)";

// Keeps the result and scorer as given, without checks; a wrong scorer is reported when plot runs.
void init(rt::Scope&, py::object self, py::object result, py::object scorer) {
    self.attr("result") = result;
    self.attr("scorer") = scorer;
}

// The constraints of scorer and max_features, checked before any work.
py::dict display_constraints(rt::Scope& s) {
    py::dict constraints;
    constraints["scorer"] = rt::list(s.g("str"), py::none());
    // Closed on the left at 1 and open-ended above. Zero must be refused because plot slices with
    // -max_features, and a slice from -0 would keep every feature instead of none.
    py::object at_least_one = s.g("Interval")(s.g("Integral"), 1, py::none(), "closed"_a = "left");
    constraints["max_features"] = rt::list(at_least_one, py::none());
    return constraints;
}

// Shared by the three entry points; caller is the name the error message gives.
void validate_options(rt::Scope& s, const py::object& scorer, const py::object& max_features,
                      const std::string& caller) {
    display::validate(s, display_constraints(s), py::dict("scorer"_a = scorer, "max_features"_a = max_features),
                      caller);
}

// Checks matplotlib and the options first, so that a bad argument fails before the costly
// noise_sensitivity run. These options are named parameters here, so kwargs holds just what
// noise_sensitivity is to receive.
py::object from_estimator(rt::Scope& s, py::object cls, py::object estimator, py::object X,
                          py::object y, py::object scorer, py::object ax, py::object max_features,
                          py::object kwargs) {
    std::string caller = display::caller(cls, "from_estimator");
    s.g("check_matplotlib_support")(caller);
    validate_options(s, scorer, max_features, caller);
    // The borrow does not check the type; it relies on kwargs being the dict that a **kwargs
    // parameter collects.
    py::object result =
        s.g("noise_sensitivity")(estimator, X, y, **py::reinterpret_borrow<py::dict>(kwargs));
    // Goes through cls, so a subclass that overrides from_result has its version used. The checks
    // run a second time there, since from_result is also called directly.
    return cls.attr("from_result")(result, "scorer"_a = scorer, "ax"_a = ax, "max_features"_a = max_features);
}

py::object from_result(rt::Scope& s, py::object cls, py::object result, py::object scorer,
                       py::object ax, py::object max_features) {
    std::string caller = display::caller(cls, "from_result");
    s.g("check_matplotlib_support")(caller);
    validate_options(s, scorer, max_features, caller);
    py::object viz = cls(result, "scorer"_a = scorer);
    // plot returns the object itself, which makes it the return value of both class methods.
    return viz.attr("plot")("ax"_a = ax, "max_features"_a = max_features);
}

// The Bunch to draw and the name of its score: the result itself when it is
// one (it has importances), else the entry of `scorer` (the first when None).
std::pair<py::object, py::object> chosen(rt::Scope& s, const py::object& result,
                                         const py::object& scorer) {
    // An importances key marks a single Bunch. Its scorer is then just a label, "score" when None,
    // and is not looked up.
    if (result.contains("importances")) {
        return {result, scorer.is_none() ? py::object(py::str("score")) : scorer};
    }
    // Listing a dict gives its keys in insertion order, so the first name is the first scorer in
    // the result.
    py::list names = s.g("list")(result);
    if (names.empty()) {
        rt::raise(PyExc_ValueError, "The result holds no scorer: got " + py::repr(result).cast<std::string>() +
                                        ". Draw what noise_sensitivity returns: a Bunch, or a dict of Bunches by scorer.");
    }
    if (scorer.is_none()) return {result[names[0]], names[0]};
    // Checked here so that the message can list the valid names, where a plain lookup would raise
    // a bare KeyError.
    if (!names.contains(scorer)) {
        rt::raise(PyExc_ValueError, "scorer=" + py::repr(scorer).cast<std::string>() +
                                        " is not a scorer of the result; its scorers are " +
                                        py::repr(names).cast<std::string>() + ".");
    }
    return {result[scorer], scorer};
}

// Puts names, box rows and positions through the same order array, which keeps each label beside
// its own box. Calling it again draws anew and replaces the attributes.
py::object plot(rt::Scope& s, py::object self, py::object ax, py::object max_features) {
    std::string caller = display::caller_of(self, "plot");
    py::object plt = display::pyplot(s, caller);
    py::object scorer = self.attr("scorer");
    // Needed even after from_result, because an object may be built directly or have its scorer
    // attribute reassigned.
    validate_options(s, scorer, max_features, caller);
    auto [bunch, label] = chosen(s, self.attr("result"), scorer);

    py::object np = s.g("np");
    py::object importances = np.attr("asarray")(bunch.attr("importances"), "dtype"_a = "float64");
    py::object means = np.attr("asarray")(bunch.attr("importances_mean"), "dtype"_a = "float64");
    // Ascending, so the greatest mean loss ends at the top of the axes. The stable sort keeps tied
    // features in their original order.
    py::object order = np.attr("argsort")(means, "kind"_a = "stable");
    // Keeps the tail, where the greatest means are. Means of 0.3, 0.1 and 0.2 give the order [1,
    // 2, 0], and max_features = 2 leaves [2, 0]. A number above the feature count keeps them all.
    if (!max_features.is_none()) order = order[rt::slice(-max_features, py::none())];
    // An array is needed for indexing by order; the object dtype keeps the names as the Python
    // objects they were.
    py::object names = np.attr("asarray")(bunch.attr("feature_names"), "dtype"_a = "object")[order];
    // Boxes sit at 0, 1, 2 and so on, counted after the cut by max_features, so no gaps are left
    // for dropped features.
    py::object positions = np.attr("arange")(rt::length(order));

    ax = display::axes_or_new(plt, ax);
    py::dict kwargs = display::horizontal();
    kwargs["positions"] = positions;
    kwargs["widths"] = 0.6;
    // Stops boxplot from setting its own ticks; the positions and names are set by hand below.
    kwargs["manage_ticks"] = false;
    py::object boxes = ax.attr("boxplot")(display::finite_rows(s, importances[order]), **kwargs);
    ax.attr("set_yticks")(positions);
    ax.attr("set_yticklabels")(names);
    // Marks no loss. With a baseline of 0.80 and a noisy score of 0.75 the value is 0.05, right of
    // the line; left of it the noisy score was the better one.
    ax.attr("axvline")(0.0, "color"_a = "black", "linestyle"_a = "--", "linewidth"_a = 0.8);
    ax.attr("set_xlabel")(py::str("Decrease in {} (baseline minus noisy)").format(label));
    // Set after the drawing calls, so an error in one of them leaves the attributes of an earlier
    // plot in place.
    self.attr("boxes_") = boxes;
    self.attr("feature_names_") = names.attr("tolist")();
    self.attr("ax_") = ax;
    self.attr("figure_") = ax.attr("figure");
    return self;
}

}  // namespace

// Binds the functions above to a Python class. Each parameter list must follow the order of its
// C++ function's arguments after the Scope, and the None tuples fill the last named parameters:
// the four of from_estimator belong to y, scorer, ax and max_features.
py::object make_sensitivity_display(const rt::Module& m) {
    // Wraps the two constructors so that they receive the class, not an instance, as cls.
    py::object classmethod = py::module_::import("builtins").attr("classmethod");
    return m.cls("SensitivityDisplay", kClassDoc)
        .method({"__init__", {"self", "result", "*", "scorer"}, py::make_tuple(py::none()), "", 60}, init)
        .wrapped_method({"from_estimator", {"cls", "estimator", "X", "y", "*", "scorer", "ax", "max_features", "**kwargs"},
                         py::make_tuple(py::none(), py::none(), py::none(), py::none()), kFromEstimatorDoc, 66},
                        classmethod, from_estimator)
        .wrapped_method({"from_result", {"cls", "result", "*", "scorer", "ax", "max_features"},
                         py::make_tuple(py::none(), py::none(), py::none()), kFromResultDoc, 98},
                        classmethod, from_result)
        .method({"plot", {"self", "ax", "*", "max_features"}, py::make_tuple(py::none(), py::none()),
                 kPlotDoc, 124},
                plot)
        .create();
}

}  // namespace inspection
