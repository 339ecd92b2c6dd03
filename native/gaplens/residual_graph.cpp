// ResidualGraph: the residual figure of one variable.
#include "gaplens/gaplens.hpp"

namespace gaplens {
namespace {

using namespace pybind11::literals;

constexpr const char* kPlotResidualDoc =
    "Draw the residual result found under diagnose_result['value'].\n\n"
    "Regression: points with a zero line for a continuous variable, one box per\n"
    "value otherwise. Classification: the two true classes (told apart by the\n"
    "sign of the residual, class 0 drawn with the absolute residual) as points\n"
    "with LOWESS trend lines for a continuous variable, as boxes otherwise, split\n"
    "by class unless plot_type is 'no_class'.";

// x.reshape(-1, 1)
py::object as_column(const py::object& x) { return x.attr("reshape")(-1, 1); }

// a[:, i].ravel()
py::object ravel_column(const py::object& a, int i) {
    return column(a, py::int_(i)).attr("ravel")();
}

// Draws into the current pyplot figure, which plot_residual opens beforehand and labels
// afterwards. Any type other than "continuous" takes the box plot branch.
void plot_regression(rt::Scope& s, const py::object& result) {
    if (rt::eq(result["type"], py::str("continuous"))) {
        py::object scatter = s.g("plt").attr("scatter");
        py::object x = result["data"]["x"];
        py::object residual = result["data"]["residual"];
        scatter(x, residual);
        s.g("plt").attr("axhline")("y"_a = 0, "color"_a = "black", "linestyle"_a = "-");
    } else {
        py::object concatenate = s.g("np").attr("concatenate");
        py::object x = as_column(result["data"]["x"]);
        py::object residual = as_column(result["data"]["residual"]);
        // Both inputs are n x 1 by now, so joining along axis 1 gives n x 2, one row per sample,
        // matching the two column names of the frame.
        py::object joined = concatenate(rt::list(x, residual), 1);
        py::object frame =
            s.g("pd").attr("DataFrame")(joined, "columns"_a = rt::list("feature", "residual"));
        s.g("sns").attr("boxplot")("x"_a = "feature", "y"_a = "residual", "data"_a = frame,
                                   "color"_a = "#1f77b4");
    }
}

// The smoothed trend of one class, without repeated points.
void trend(rt::Scope& s, const py::object& rows, const char* label, const char* color) {
    py::object trend_x = ravel_column(rows, 0);
    py::object trend_y = ravel_column(rows, 1);
    // lowess takes the response first and the regressor second, the reverse of the plotting calls.
    // With frac 0.2, each local fit uses a fifth of the rows, for example 20 of 100. The result
    // has two columns, x and the smoothed value.
    py::object smoothed = s.g("lowess")(trend_y, trend_x, "frac"_a = 0.2);
    // Samples sharing an x give identical smoothed rows, which unique along axis 0 reduces to one.
    // It also sorts the rows by x, so the line runs from left to right.
    smoothed = s.g("np").attr("unique")(smoothed, "axis"_a = 0);
    py::object plot = s.g("plt").attr("plot");
    py::object xs = column(smoothed, py::int_(0));
    py::object ys = column(smoothed, py::int_(1));
    plot(xs, ys, "label"_a = label, "color"_a = color, "linewidth"_a = 3);
}

void points(rt::Scope& s, const py::object& rows, const char* label, const char* color) {
    py::object scatter = s.g("plt").attr("scatter");
    py::object xs = ravel_column(rows, 0);
    py::object ys = ravel_column(rows, 1);
    scatter(xs, ys, "label"_a = label, "alpha"_a = 0.4, "color"_a = color);
}

// The rows of one class with a third column holding its name.
py::object labelled(rt::Scope& s, const py::object& rows, const char* label) {
    py::object concatenate = s.g("np").attr("concatenate");
    py::object values = as_column(ravel_column(rows, 0));
    py::object residual = as_column(ravel_column(rows, 1));
    py::list name = rt::list(py::str(label));
    // The number of rows, used below to repeat the one-element name list: 3 rows give three copies
    // of the label, reshaped to 3 x 1 so that they join as a third column. A class without rows
    // gives an empty column.
    py::object count = ravel_column(rows, 1).attr("shape")[py::int_(0)];
    py::object names = as_column(s.g("np").attr("array")(name * count));
    py::list parts = rt::list(values, residual);
    parts.append(names);
    // An array has a single element type, so joining numeric columns with the names turns the
    // numbers into text. plot_classification converts them back once both classes are in a frame.
    return concatenate(parts, 1);
}

void plot_classification(rt::Scope& s, const py::object& result, const py::object& figsize) {
    py::object np = s.g("np");
    py::object concatenate = np.attr("concatenate");
    py::object x = as_column(np.attr("array")(result["data"]["x"]));
    py::object residual = as_column(s.g("np").attr("array")(result["data"]["residual"]));
    py::object joined = concatenate(rt::list(x, residual), 1);

    // Class 1: residual >= 0, unchanged. Class 0: residual < 0, drawn with the
    // absolute residual; the values of the variable keep their sign.
    py::object sign = column(joined, py::int_(-1));
    // A mask selects whole rows into a new array, so each residual stays with its x value. A
    // residual of exactly 0 goes to class 1, and a NaN to neither class, as both comparisons are
    // false for it.
    py::object res_1 = joined[rt::compare(sign, py::int_(0), Py_GE)];
    sign = column(joined, py::int_(-1));
    py::object res_0 = joined[rt::compare(sign, py::int_(0), Py_LT)];
    py::tuple last = py::make_tuple(rt::colon(), -1);
    // Only the last column is overwritten, and res_0 is a copy, so joined keeps its signs. A row
    // (2, -0.3) becomes (2, 0.3), which puts both classes on the same upward scale.
    // PyNumber_Absolute returns a new reference, which steal takes over.
    res_0[last] = rt::steal(PyNumber_Absolute(py::object(res_0[last]).ptr()));

    s.g("plt").attr("figure")("figsize"_a = figsize);
    if (rt::eq(result["type"], py::str("continuous"))) {
        points(s, res_0, "Class 0", "#1f77b4");
        points(s, res_1, "Class 1", "#e1812c");
        // The legend is made before the trend lines are drawn, so it lists the two point clouds
        // only. Moving it below the trend calls would add a second entry per class, as the lines
        // carry the same labels.
        s.g("plt").attr("legend")("loc"_a = 1, "title"_a = "True Label");
        trend(s, res_0, "Class 0", "#34788c");
        trend(s, res_1, "Class 1", "#d97c2c");
    } else {
        py::object res1 = labelled(s, res_0, "Class 0");
        py::object res2 = labelled(s, res_1, "Class 1");
        py::object frame_type = s.g("pd").attr("DataFrame");
        // Stacked along axis 0 with class 0 on top; this row order is what unique() later reads
        // the order of the classes from.
        py::object stacked = s.g("np").attr("concatenate")(rt::list(res1, res2), 0);
        py::object frame =
            frame_type(stacked, "columns"_a = rt::list("feature", "residual", "class"));
        py::object as_float = s.g("float");
        // Undoes the conversion to text made by labelled. Without it the residual axis would be
        // treated as categories rather than as numbers.
        frame.attr("feature") = frame.attr("feature").attr("astype")(as_float);
        frame.attr("residual") = frame.attr("residual").attr("astype")(as_float);
        // diagnose_residual sets "no_class" for the target and the prediction, which then get one
        // box per value with both classes pooled. Features get a pair of boxes per value.
        if (rt::eq(result["plot_type"], py::str("no_class"))) {
            s.g("sns").attr("boxplot")("x"_a = "feature", "y"_a = "residual", "data"_a = frame,
                                       "color"_a = "#1f77b4");
        } else {
            // The classes in frame order (class 0 first when it has rows);
            // seaborn would otherwise take them after sorting by a numeric x.
            py::list hue_order{py::object(frame["class"]).attr("unique")()};
            s.g("sns").attr("boxplot")("x"_a = "feature", "y"_a = "residual", "hue"_a = "class",
                                       "data"_a = frame, "width"_a = 0.6,
                                       "hue_order"_a = hue_order);
            s.g("plt").attr("legend")("loc"_a = 1, "title"_a = "True Label");
        }
    }
}

// Takes the dictionary built by ResidualPlot.diagnose_residual, wrapped under the key "value".
// Each branch opens exactly one figure: the regression one here, the classification one inside
// plot_classification. The labels act on the current axes, so they must follow the drawing and
// precede show.
void plot_residual(rt::Scope& s, py::object diagnose_result, py::object figsize) {
    py::object result = diagnose_result["value"];
    if (rt::eq(result["task_type"], py::str("Regression"))) {
        s.g("plt").attr("figure")("figsize"_a = figsize);
        plot_regression(s, result);
    } else {
        plot_classification(s, result, figsize);
    }
    s.g("plt").attr("xlabel")(result["feature"], "fontsize"_a = 12);
    s.g("plt").attr("ylabel")("Residual", "fontsize"_a = 12);
    s.g("plt").attr("tight_layout")();
    s.g("plt").attr("show")();
}

}  // namespace

py::object make_residual_graph(const rt::Module& m) {
    return m.cls("ResidualGraph", "The residual figure of a ResidualPlot.diagnose_residual result.")
        .static_method({"plot_residual", {"diagnose_result", "figsize"},
                        py::make_tuple(py::make_tuple(8, 6)), kPlotResidualDoc, 200},
                       plot_residual)
        .create();
}

}  // namespace gaplens
