// RobustnessDisplay: the scores of a RobustnessResult by noise level, or by
// worst-served fraction at one noise level, for every model on one axes.
#include "inspection/displays.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

// Of the attributes listed here, __init__ sets just the three parameters; the names ending in an
// underscore appear once plot has run and are replaced by each later plot. The three kinds are
// spelled out in this text, in kind_constraint and in the branches of plot, so a new kind has to
// be added to all of them.
constexpr const char* kClassDoc = R"(Robustness visualization.

It is recommended to use :meth:`~RobustnessDisplay.from_estimator` or
:meth:`~RobustnessDisplay.from_result` to create a `RobustnessDisplay`. All
parameters are stored as attributes.

Parameters
----------
result : RobustnessResult
    The result of :func:`noise_robustness`.

kind : {"levels", "worst", "flips"}, default="levels"
    What :meth:`plot` draws by default:

    - "levels": the score on all samples by noise level, one box per level
      and model over the repeats and a line through the medians;
    - "worst": the score on the worst-served fraction of the samples by
      fraction, at one noise level, one line per model (the median over the
      repeats) with a band from the lowest to the highest repeat;
    - "flips": the share of the samples whose outcome changed by each noise
      level (their flip level at or below it), one line per model.

scorer : str, default=None
    The scorer whose scores are drawn, one of ``result.scorer_names``. None
    means the first.

Attributes
----------
ax_ : matplotlib Axes
    Axes with the scores.

figure_ : matplotlib Figure
    Figure containing the axes.

lines_ : dict of str to matplotlib Line2D
    The line of each model: through the medians over the repeats (kind
    "flips": through the shares of samples that flipped).

boxes_ : dict of str to dict, or None
    With kind "levels", the artists of each model's boxes as returned by
    ``Axes.boxplot``; None otherwise.

bands_ : dict of str to matplotlib PolyCollection, or None
    With kind "worst", each model's band from the lowest to the highest
    repeat; None otherwise.

See Also
--------
noise_robustness : Score fitted estimators on noisy copies of the data.
SensitivityDisplay : The cost of noise in each feature alone.

Examples
--------
>>> import matplotlib.pyplot as plt
>>> from sklearn.datasets import load_diabetes
>>> from sklearn.linear_model import Ridge
>>> from vemra.diagnoser.inspection import RobustnessDisplay
>>> X, y = load_diabetes(return_X_y=True)
>>> model = Ridge().fit(X, y)
>>> display = RobustnessDisplay.from_estimator(model, X, y, n_repeats=3, random_state=0)
>>> plt.show()  # doctest: +SKIP
)";

constexpr const char* kFromEstimatorDoc = R"(Plot the robustness of fitted estimators to noise in the data.

Runs :func:`noise_robustness` and plots its result.

Parameters
----------
estimator : estimator instance or dict of str to estimator instances
    A fitted estimator, or several by name; they are drawn on one axes.

X : {array-like, DataFrame} of shape (n_samples, n_features)
    Input values.

y : array-like of shape (n_samples,) or None, default=None
    Target values. None draws the agreement with the model's own prediction
    on the clean data, as :func:`noise_robustness` scores it without labels.

kind : {"levels", "worst", "flips"}, default="levels"
    "levels" draws the score by noise level, "worst" the score by
    worst-served fraction at the first noise level, "flips" the share of the
    samples that flipped by each noise level.

scorer : str, default=None
    The scorer to draw when ``scoring`` names several. None means the first.

ax : matplotlib Axes, default=None
    Axes object to plot on. If `None`, a new figure and axes is created.

**kwargs : dict
    Keyword arguments of :func:`noise_robustness` (``features``,
    ``noise_levels``, ``n_repeats``, ``scoring``, ``worst_fractions``,
    ``sample_loss``, ``n_jobs``, ``random_state``, ``sample_weight``).

Returns
-------
display : RobustnessDisplay
    Object that stores the result and the computed values.
)";

constexpr const char* kFromResultDoc = R"(Plot a result of :func:`noise_robustness`.

Parameters
----------
result : RobustnessResult
    The result to draw.

kind : {"levels", "worst", "flips"}, default="levels"
    "levels" draws the score by noise level, "worst" the score by
    worst-served fraction at the first noise level, "flips" the share of the
    samples that flipped by each noise level.

scorer : str, default=None
    One of ``result.scorer_names``. None means the first.

ax : matplotlib Axes, default=None
    Axes object to plot on. If `None`, a new figure and axes is created.

Returns
-------
display : RobustnessDisplay
    Object that stores the result and the computed values.
)";

constexpr const char* kPlotDoc = R"(Plot visualization.

Parameters
----------
ax : matplotlib Axes, default=None
    Axes object to plot on. If `None`, a new figure and axes is created.

kind : {"levels", "worst", "flips"}, default=None
    What to draw; None means the display's `kind`.

scorer : str, default=None
    One of ``result.scorer_names``; None means the display's `scorer`, and
    when that is None too, the first.

noise_level : float, default=None
    With kind "worst", the noise level whose worst-fraction scores are
    drawn, one of ``result.noise_levels``. None means the first.

Returns
-------
display : RobustnessDisplay
    Object that stores computed values.
)";

// Shared by draw_levels and draw_flips, though their x axes differ: draw_levels spaces the levels
// evenly and labels them, while draw_flips places them at their numeric values.
constexpr const char* kLevelsLabel = "Noise level (x feature standard deviation)";
constexpr const char* kWorstLabel = "Worst-served fraction of samples";
constexpr const char* kFlipsLabel = "Share of samples flipped";

// Builds the constraints on the two parameters that from_estimator and plot have in common; plot
// adds its noise_level to the returned dict. None is not a valid kind unless `or_none` is set, so
// a caller with a None kind must replace it before validating.
py::dict kind_constraint(rt::Scope& s, bool or_none) {
    py::set kinds;
    kinds.add(py::str("levels"));
    kinds.add(py::str("worst"));
    kinds.add(py::str("flips"));
    py::list options = rt::list(s.g("StrOptions")(kinds));
    if (or_none) options.append(py::none());
    py::dict constraints;
    constraints["kind"] = options;
    // This checks just the type of the scorer. Whether the name belongs to the result is left to
    // chosen_scorer, because from_estimator validates before there is a result to compare with.
    constraints["scorer"] = rt::list(s.g("str"), py::none());
    return constraints;
}

// The scorer of the result to draw: `scorer`, or the first one.
py::object chosen_scorer(rt::Scope& s, const py::object& result, const py::object& scorer) {
    py::list names = s.g("list")(result.attr("scorer_names"));
    // Both emptiness checks come before any use of the names: names[0] below would fail on an
    // empty list, and draw_levels divides by the number of models. An empty result therefore ends
    // here with a message that shows what it holds.
    if (names.empty() || rt::length(result.attr("model_names")) == 0) {
        rt::raise(PyExc_ValueError, "The result holds no scores to draw: its model_names are " +
                                        py::repr(s.g("list")(result.attr("model_names"))).cast<std::string>() +
                                        " and its scorer_names " + py::repr(names).cast<std::string>() +
                                        ". Draw a result of noise_robustness, which names at least one of each.");
    }
    if (scorer.is_none()) return names[0];
    // An unknown name is refused here, before plot creates any axes; otherwise it would surface as
    // a bare KeyError from the score lookup in the middle of drawing.
    if (!names.contains(scorer)) {
        rt::raise(PyExc_ValueError, "scorer=" + py::repr(scorer).cast<std::string>() +
                                        " is not a scorer of the result; its scorers are " +
                                        py::repr(names).cast<std::string>() + ".");
    }
    return scorer;
}

// The index of `noise_level` among the result's levels (the first when None).
py::object level_index(rt::Scope& s, const py::object& levels, const py::object& noise_level) {
    if (noise_level.is_none()) return py::int_(0);
    py::object np = s.g("np");
    // The comparison uses a tolerance because levels are often computed floats: 0.1 + 0.2 is
    // 0.30000000000000004, yet it is found when the caller passes 0.3. With levels [0.1, 0.3, 1.0]
    // and noise_level 0.3, flatnonzero gives [1].
    py::object found = np.attr("flatnonzero")(np.attr("isclose")(levels, noise_level));
    if (rt::length(found) == 0) {
        // Going through tolist turns the levels into plain Python floats, so that the message
        // reads like [0.1, 0.3] whatever sequence or dtype the result holds.
        py::object shown = np.attr("asarray")(levels, "dtype"_a = "float64").attr("tolist")();
        rt::raise(PyExc_ValueError, "noise_level=" + py::repr(noise_level).cast<std::string>() +
                                        " is not a noise level of the result; its levels are " +
                                        py::repr(shown).cast<std::string>() + ".");
    }
    // If several levels match, through duplicates or values within the tolerance, the first one
    // wins. The position refers to the result's own order of levels, which is also the order of
    // the first axis of its score arrays.
    return found[py::int_(0)];
}

// Stores the arguments untouched and unchecked. The checks happen in plot, which reads these
// attributes on each call, so assigning a new kind or scorer to a display takes effect at the next
// plot.
void init(rt::Scope&, py::object self, py::object result, py::object kind, py::object scorer) {
    self.attr("result") = result;
    self.attr("kind") = kind;
    self.attr("scorer") = scorer;
}

// Chains the three steps: checks, scoring, then from_result for the drawing. The parameters stand
// in the order of the names registered in make_robustness_display, where the "*" marker takes no
// place of its own.
py::object from_estimator(rt::Scope& s, py::object cls, py::object estimator, py::object X,
                          py::object y, py::object kind, py::object scorer, py::object ax,
                          py::object kwargs) {
    std::string caller = display::caller(cls, "from_estimator");
    s.g("check_matplotlib_support")(caller);
    // The drawing options are checked before the scoring run, so a misspelt kind fails at once
    // instead of after all models have been scored on every noisy copy. plot repeats the check for
    // displays made in other ways.
    display::validate(s, kind_constraint(s, false), py::dict("kind"_a = kind, "scorer"_a = scorer),
                      caller);
    // The extra keywords arrive as one dict and are unpacked into the call unchanged. The borrow
    // adds a reference without checking the type, so kwargs has to be a dict already.
    py::object result =
        s.g("noise_robustness")(estimator, X, y, **py::reinterpret_borrow<py::dict>(kwargs));
    // Going through cls, not the C++ function, lets a subclass that overrides from_result or
    // __init__ take part.
    return cls.attr("from_result")(result, "kind"_a = kind, "scorer"_a = scorer, "ax"_a = ax);
}

// Builds the display through cls and draws it at once. The value returned is that of plot, which
// is the display itself, so the caller gets an object whose lines_, ax_ and figure_ are already
// filled in.
py::object from_result(rt::Scope& s, py::object cls, py::object result, py::object kind,
                       py::object scorer, py::object ax) {
    s.g("check_matplotlib_support")(display::caller(cls, "from_result"));
    py::object viz = cls(result, "kind"_a = kind, "scorer"_a = scorer);
    // No noise_level is passed, so kind "worst" starts with the first level. Another level needs a
    // further call of plot on the returned display.
    return viz.attr("plot")("ax"_a = ax);
}

// One box per level and model over the repeats, the boxes of the models side
// by side around each level, and a line through each model's medians.
void draw_levels(rt::Scope& s, const py::object& self, const py::object& ax,
                 const py::object& result, const py::object& scorer) {
    py::object np = s.g("np");
    py::object to_rgba = py::module_::import("matplotlib.colors").attr("to_rgba");
    py::list models = s.g("list")(result.attr("model_names"));
    py::object levels = np.attr("asarray")(result.attr("noise_levels"), "dtype"_a = "float64");
    // The levels are treated as categories at x = 0, 1, 2 and so on, in the result's order. Placed
    // by value, levels such as 0.01, 0.1 and 1 would crowd the boxes of the small ones together.
    py::object base = np.attr("arange")(rt::length(levels));
    // The models share 0.8 of the unit distance between two levels, which leaves a gap of 0.2
    // between neighbouring groups. The division relies on chosen_scorer having refused a result
    // without models.
    double width = 0.8 / static_cast<double>(models.size());
    py::dict lines, boxes;
    Py_ssize_t m = 0;
    for (py::handle name : models) {
        py::object scores = result.attr("scores")[name][scorer];
        py::object data = np.attr("asarray")(scores, "dtype"_a = "float64");
        // Centres the group of models on its level. With two models the width is 0.4 and the
        // offsets are -0.2 and 0.2; with three the middle model sits exactly on the level; a
        // single model gets offset 0.
        double offset = (static_cast<double>(m) - static_cast<double>(models.size() - 1) / 2.0) * width;
        py::object positions = base + py::float_(offset);
        // Axis 1 runs over the repeats, giving one median per level. A level whose repeats are all
        // NaN yields NaN and a RuntimeWarning from NumPy; the warning is suppressed and the line
        // simply has a break there.
        py::object medians = display::without_runtime_warnings(
            s, [&] { return np.attr("nanmedian")(data, "axis"_a = 1); });
        // The line is drawn before the boxes because it takes the next colour of the axes' cycle,
        // which the boxes then reuse. Axes.plot returns a list, hence the [0].
        py::object line = ax.attr("plot")(positions, medians, "marker"_a = "o", "label"_a = name)[py::int_(0)];
        py::object color = line.attr("get_color")();
        py::dict edge("color"_a = color);
        // The number of rows has to equal the number of positions, or boxplot raises. patch_artist
        // is needed for the facecolor, since boxes are otherwise plain lines without a fill. With
        // manage_ticks on, each model's call would set ticks at its own shifted positions. Each
        // box takes 0.8 of its slot, 0.32 for two models, so that neighbours do not touch.
        boxes[name] = ax.attr("boxplot")(
            display::finite_rows(s, data), "positions"_a = positions, "widths"_a = 0.8 * width,
            "patch_artist"_a = true, "manage_ticks"_a = false,
            "boxprops"_a = py::dict("facecolor"_a = to_rgba(color, 0.3), "edgecolor"_a = color),
            "medianprops"_a = edge, "whiskerprops"_a = edge, "capprops"_a = edge,
            "flierprops"_a = py::dict("markeredgecolor"_a = color));
        lines[name] = line;
        ++m;
    }
    py::list ticks;
    // The "g" format drops trailing zeros, so 0.10 shows as 0.1 and 1.0 as 1.
    for (py::handle level : levels) ticks.append(py::str("{:g}").format(level));
    // Ticks go to the centre of each group, not to the shifted boxes. They must be set before the
    // labels, which are assigned to the existing ticks one by one.
    ax.attr("set_xticks")(base);
    ax.attr("set_xticklabels")(ticks);
    ax.attr("set_xlabel")(kLevelsLabel);
    ax.attr("set_ylabel")(scorer);
    ax.attr("legend")();
    self.attr("lines_") = lines;
    self.attr("boxes_") = boxes;
    // Cleared so that a display drawn earlier as "worst" does not keep the bands of that drawing.
    self.attr("bands_") = py::none();
}

// Score by worst-served fraction at one noise level: a line through each
// model's medians over the repeats and a band from its lowest to its highest.
void draw_worst(rt::Scope& s, const py::object& self, const py::object& ax,
                const py::object& result, const py::object& scorer, const py::object& index) {
    py::object np = s.g("np");
    py::list models = s.g("list")(result.attr("model_names"));
    py::object levels = np.attr("asarray")(result.attr("noise_levels"), "dtype"_a = "float64");
    py::object fractions = np.attr("asarray")(result.attr("worst_fractions"), "dtype"_a = "float64");
    py::dict lines, bands;
    for (py::handle name : models) {
        py::object scores = result.attr("worst_scores")[name][scorer];
        // The array is levels by fractions by repeats. Indexing with a single integer removes the
        // level axis, so that axis 1 below is the repeats, just as in draw_levels.
        py::object data = np.attr("asarray")(scores, "dtype"_a = "float64")[index];
        // All three statistics skip NaN and share one warning guard, because a fraction whose
        // score is undefined in every repeat would make each of them warn. Such a fraction becomes
        // NaN and leaves a gap in both line and band.
        std::vector<py::object> stats = display::without_runtime_warnings(s, [&] {
            return std::vector<py::object>{np.attr("nanmedian")(data, "axis"_a = 1),
                                           np.attr("nanmin")(data, "axis"_a = 1),
                                           np.attr("nanmax")(data, "axis"_a = 1)};
        });
        py::object line = ax.attr("plot")(fractions, stats[0], "marker"_a = "o", "label"_a = name)[py::int_(0)];
        // The band borrows the line's colour so that the two read as one model, and it has no
        // outline of its own. With a single repeat the lowest and highest scores coincide and the
        // band has no height.
        bands[name] = ax.attr("fill_between")(fractions, stats[1], stats[2],
                                              "color"_a = line.attr("get_color")(), "alpha"_a = 0.2,
                                              "linewidth"_a = 0);
        lines[name] = line;
    }
    ax.attr("set_xlabel")(kWorstLabel);
    ax.attr("set_ylabel")(scorer);
    // The x axis shows fractions, so the legend title is the one place in the plot that tells
    // which noise level was drawn.
    ax.attr("legend")("title"_a = py::str("noise level {:g}").format(levels[index]));
    self.attr("lines_") = lines;
    self.attr("boxes_") = py::none();
    self.attr("bands_") = bands;
}

// The result's flip levels, or the error of a result that has none.
py::object flips_to_draw(const py::object& result) {
    // A result without the attribute is treated like one whose flip_levels is None, so both get
    // the explanation below instead of an AttributeError.
    py::object levels = py::getattr(result, "flip_levels", py::none());
    if (!levels.is_none()) return levels;
    rt::raise(PyExc_ValueError, "The result holds no flip levels (its flip_levels is None, as on a Dask X): draw "
                                "kind 'levels' or 'worst', or run noise_robustness on a numpy array or a pandas "
                                "DataFrame to draw kind 'flips'.");
}

// The share of the samples whose flip level is at or below each noise level:
// a line per model.
void draw_flips(rt::Scope& s, const py::object& self, const py::object& ax, const py::object& result,
                const py::object& flips) {
    py::object np = s.g("np");
    py::list models = s.g("list")(result.attr("model_names"));
    // Sorted because the line joins its points in the order given: levels such as [1.0, 0.1, 0.5]
    // would make it run back and forth.
    py::object levels = np.attr("sort")(np.attr("asarray")(result.attr("noise_levels"), "dtype"_a = "float64"));
    py::dict lines;
    for (py::handle name : models) {
        // searchsorted needs ascending input. Samples that never flipped hold inf and sort to the
        // end, where no finite level counts them, yet they stay in the denominator.
        py::object sorted = np.attr("sort")(np.attr("asarray")(flips[name], "dtype"_a = "float64"));
        // side "right" counts the samples at or below a level. Flip levels [0.1, 0.1, 0.5, inf] at
        // levels 0.1, 0.5 and 1.0 give counts 2, 3, 3 and shares 0.5, 0.75, 0.75; "left" would
        // give 0 at level 0.1. The minimum of 1 keeps the division defined when there are no
        // samples.
        py::object shares = np.attr("searchsorted")(sorted, levels, "side"_a = "right") /
                            py::float_(static_cast<double>(std::max<Py_ssize_t>(rt::length(sorted), 1)));
        lines[name] = ax.attr("plot")(levels, shares, "marker"_a = "o", "label"_a = name)[py::int_(0)];
    }
    // Fixed limits make plots of different results comparable, and the small margin keeps markers
    // at 0 and 1 clear of the frame.
    ax.attr("set_ylim")(-0.02, 1.02);
    ax.attr("set_xlabel")(kLevelsLabel);
    ax.attr("set_ylabel")(kFlipsLabel);
    ax.attr("legend")();
    self.attr("lines_") = lines;
    self.attr("boxes_") = py::none();
    self.attr("bands_") = py::none();
}

// Settles and checks the options first, then creates axes if needed, and hands over to one of the
// three draw functions. They set lines_, boxes_ and bands_, while this method sets ax_ and
// figure_.
py::object plot(rt::Scope& s, py::object self, py::object ax, py::object kind, py::object scorer,
                py::object noise_level) {
    std::string caller = display::caller_of(self, "plot");
    py::object plt = display::pyplot(s, caller);
    // The fallbacks come before the validation for two reasons: a None kind would be rejected, and
    // the values stored on the display have not been checked until now.
    if (kind.is_none()) kind = self.attr("kind");
    if (scorer.is_none()) scorer = self.attr("scorer");
    py::dict constraints = kind_constraint(s, false);
    constraints["noise_level"] = rt::list(s.g("Real"), py::none());
    display::validate(s, constraints,
                      py::dict("kind"_a = kind, "scorer"_a = scorer, "noise_level"_a = noise_level),
                      caller);
    py::object result = self.attr("result");
    // Resolved for "flips" as well, although its drawing uses no scores, so a result without
    // models or scorers is refused whatever the kind.
    scorer = chosen_scorer(s, result, scorer);
    if (rt::eq(kind, "levels")) {
        ax = display::axes_or_new(plt, ax);
        draw_levels(s, self, ax, result, scorer);
    } else if (rt::eq(kind, "flips")) {
        // Fetched before the axes are made, so a result without flip levels raises without leaving
        // an empty figure behind. The "worst" branch looks up its level first for the same reason.
        py::object flips = flips_to_draw(result);
        ax = display::axes_or_new(plt, ax);
        draw_flips(s, self, ax, result, flips);
    } else {
        // Validation has left "worst" as the one remaining kind. This is also the one branch that
        // reads noise_level; the others accept and ignore it.
        py::object index = level_index(s, result.attr("noise_levels"), noise_level);
        ax = display::axes_or_new(plt, ax);
        draw_worst(s, self, ax, result, scorer, index);
    }
    self.attr("ax_") = ax;
    // Taken from the axes, so it is right both for new axes and for those the caller passed in.
    self.attr("figure_") = ax.attr("figure");
    return self;
}

}  // namespace

// Registers the Python class. Each tuple of defaults belongs to the last named parameters: in
// from_estimator the four values go to y, kind, scorer and ax, leaving estimator and X required.
// Names after "*" are keyword-only. Changing a signature means changing the names, the defaults
// and the C++ parameters together.
py::object make_robustness_display(const rt::Module& m) {
    py::object classmethod = py::module_::import("builtins").attr("classmethod");
    return m.cls("RobustnessDisplay", kClassDoc)
        .method({"__init__", {"self", "result", "*", "kind", "scorer"}, py::make_tuple("levels", py::none()),
                 "", 90},
                init)
        .wrapped_method({"from_estimator",
                         {"cls", "estimator", "X", "y", "*", "kind", "scorer", "ax", "**kwargs"},
                         py::make_tuple(py::none(), "levels", py::none(), py::none()), kFromEstimatorDoc, 96},
                        classmethod, from_estimator)
        .wrapped_method({"from_result", {"cls", "result", "*", "kind", "scorer", "ax"},
                         py::make_tuple("levels", py::none(), py::none()), kFromResultDoc, 130},
                        classmethod, from_result)
        .method({"plot", {"self", "ax", "*", "kind", "scorer", "noise_level"},
                 py::make_tuple(py::none(), py::none(), py::none(), py::none()), kPlotDoc, 160},
                plot)
        .create();
}

}  // namespace inspection
