// RobustnessGraph: the robustness figures, drawn from the result dictionaries
// of the diagnoses (passed under the key "value").
#include "jostlekit/jostlekit.hpp"

namespace jostlekit {
namespace {

using namespace pybind11::literals;

// Draws the diagnosis dictionaries with seaborn on pyplot's current figure. Each plot method takes
// the result from under "value", opens a figure, draws into it, then sets the title and axis
// labels and shows it. A "diagnose" result gives one set of boxes, a "compare" result one box per
// model with median lines on top. The dictionaries must hold the keys and column names that the
// diagnose functions write, since nothing here checks them.
constexpr const char* kClassDoc =
    "Figures of the robustness results; every method is a static method that\n"
    "takes a mapping holding the result dictionary under 'value'.";

constexpr const char* kPerfDoc =
    "Draw performance against perturbation size, one box per size.\n\n"
    "diagnose_result['value'] is the result of Robustness.diagnose_perf or\n"
    "RobustnessComp.diagnose_perf. The figure is shown and left open.";

constexpr const char* kPerfWorstDoc =
    "Draw the worst-sample performance against the worst-sample ratio or the\n"
    "perturbation size, as chosen by the result's params['plot_type'].\n\n"
    "diagnose_result['value'] is the result of Robustness.diagnose_perf_worst or\n"
    "RobustnessComp.diagnose_perf_worst. The figure is shown and left open.";

constexpr const char* kShiftDoc =
    "Draw the distribution of one feature per population, each as a density\n"
    "of its own.\n\n"
    "diagnose_result['value'] holds 'data' (a frame with the feature column and\n"
    "the population label 'resi_type_'), 'x_feature_name' and 'result' (the\n"
    "title). The figure is shown and left open.";

constexpr const char* kPerturbationLabel = "Perturbation Size (* St. Dev)";

// Must run before any drawing: the seaborn calls name no axes and so draw on the current figure.
void new_figure(rt::Scope& s, const py::object& figsize) {
    s.g("plt").attr("figure")("figsize"_a = figsize);
}

// plt.title, plt.xlabel, plt.ylabel, plt.tight_layout and plt.show.
void finish(rt::Scope& s, const py::object& result, const char* title_key, const py::object& xlabel,
            const char* ylabel_key) {
    // Called after the drawing, because seaborn writes its own axis labels from the column names
    // and these replace them. The layout is fitted last, when all the text is in place.
    py::object title = s.g("plt").attr("title");
    title(py::object(result[title_key]), "fontsize"_a = 15);
    s.g("plt").attr("xlabel")(xlabel, "fontsize"_a = 12);
    py::object ylabel = s.g("plt").attr("ylabel");
    ylabel(py::object(result[ylabel_key]), "fontsize"_a = 12);
    s.g("plt").attr("tight_layout")();
    s.g("plt").attr("show")();
}

// The median lines of a comparison, one per model, without legend entries.
void median_lines(rt::Scope& s, const py::object& result) {
    py::object lineplot = s.g("sns").attr("lineplot");
    py::object line = result["line"];
    py::object order = result["order"];
    // "_std" holds positions, not noise levels. Seaborn puts the categories of a box plot at 0, 1,
    // 2 and so on, so a point at 1.875 falls on the left box of the third category. The shared hue
    // order gives a line the same colour order as its boxes.
    lineplot("x"_a = "_std", "y"_a = "mse", "data"_a = line, "hue"_a = "Model Name",
             "legend"_a = false, "hue_order"_a = order);
}

void plot_perf(rt::Scope& s, py::object diagnose_result, py::object figsize) {
    py::object result = diagnose_result["value"];
    new_figure(s, figsize);
    // Results with any purpose other than "diagnose" are drawn as comparisons and need "order" and
    // "line".
    if (rt::eq(result["purpose"], "diagnose")) {
        py::object boxplot = s.g("sns").attr("boxplot");
        py::object data = result["data"];
        boxplot("x"_a = "std", "y"_a = "mse", "data"_a = data, "palette"_a = "Blues");
    } else {
        py::object boxplot = s.g("sns").attr("boxplot");
        py::object data = result["data"];
        py::object order = result["order"];
        // The width of 0.5 belongs together with the 0.125 shift of the line points. With two
        // models each box is 0.25 wide and centred on its point; changing one number alone would
        // move the lines off the boxes.
        boxplot("x"_a = "std", "y"_a = "mse", "hue"_a = "Model Name", "data"_a = data,
                "width"_a = 0.5, "hue_order"_a = order);
        median_lines(s, result);
    }
    finish(s, result, "title", py::str(kPerturbationLabel), "y_label");
}

// One view of plot_perf_worst: `x` is the column on the x axis; a comparison
// keeps the rows whose column `fixed_column` equals params[fixed_param].
void worst_view(rt::Scope& s, const py::object& result, const char* x, const char* fixed_column,
                const char* fixed_param, const char* xlabel) {
    if (rt::eq(result["purpose"], "diagnose")) {
        py::object boxplot = s.g("sns").attr("boxplot");
        py::object y = result["y_label"];
        py::object data = result["data"];
        // The y column is found through the label, since the worst-sample tables name their metric
        // column "MSE" or "AUC".
        boxplot("x"_a = x, "y"_a = y, "data"_a = data, "width"_a = 0.5, "palette"_a = "Blues");
    } else if (rt::eq(result["purpose"], "compare")) {
        py::object frame = result["data"];
        py::object column = frame.attr(py::str(fixed_column));
        py::object value = result["params"][fixed_param];
        // Compares the fixed column with the value in params, for instance noise_level with std_
        // when Alpha is on the x axis. The rows from compare_perf_worst have already passed the
        // same test, so for them this changes nothing.
        py::object rows = frame[rt::compare_eq(column, value)];
        py::object boxplot = s.g("sns").attr("boxplot");
        py::object y = result["y_label"];
        py::object order = result["order"];
        boxplot("x"_a = x, "y"_a = y, "hue"_a = "Model Name", "data"_a = rows, "width"_a = 0.5,
                "hue_order"_a = order);
        median_lines(s, result);
    }
    finish(s, result, "title", py::str(xlabel), "y_label");
}

void plot_perf_worst(rt::Scope& s, py::object diagnose_result, py::object figsize) {
    py::object result = diagnose_result["value"];
    new_figure(s, figsize);
    // The column on the x axis and the one held fixed swap roles between the two views. The
    // parameter name goes with the fixed column: "std_" with noise_level, "worst_ratio" with
    // Alpha.
    if (rt::eq(result["params"]["plot_type"], "worst_ratio")) {
        worst_view(s, result, "Alpha", "noise_level", "std_", "Worst Sample Ratio");
    } else if (rt::eq(result["params"]["plot_type"], "noise_level")) {
        worst_view(s, result, "noise_level", "Alpha", "worst_ratio", kPerturbationLabel);
    }
}

void plot_shift_histogram(rt::Scope& s, py::object diagnose_result, py::object figsize) {
    py::object result = diagnose_result["value"];
    new_figure(s, figsize);
    py::object histplot = s.g("sns").attr("histplot");
    py::object data = result["data"];
    py::object feature = result["x_feature_name"];
    // With common_norm off, each population is normalised by its own size, so 900 rows and 100
    // rows can be compared by shape. Dodging sets the bars of the populations side by side within
    // the 10 shared bins.
    py::object ax = histplot("data"_a = data, "x"_a = feature, "hue"_a = "resi_type_",
                             "bins"_a = 10, "common_norm"_a = false, "stat"_a = "density",
                             "multiple"_a = "dodge", "palette"_a = "Blues", "shrink"_a = 0.8);
    // Replaces the legend title that seaborn takes from the hue column, "resi_type_". The legend
    // exists only once histplot has drawn, so this goes through the axes it returns.
    ax.attr("legend_").attr("set_title")("Population");
    py::object title = s.g("plt").attr("title");
    title(py::object(result["result"]), "fontsize"_a = 15);
    py::object xlabel = s.g("plt").attr("xlabel");
    xlabel(py::object(result["x_feature_name"]), "fontsize"_a = 12);
    s.g("plt").attr("ylabel")("Percent", "fontsize"_a = 12);
    s.g("plt").attr("tight_layout")();
    s.g("plt").attr("show")();
}

}  // namespace

// The outer tuple holds one default and so covers only the last parameter, figsize;
// diagnose_result stays required.
py::object make_robustness_graph(const rt::Module& m) {
    // One (8, 6) tuple serves as the figsize default of all three methods.
    py::tuple defaults = py::make_tuple(py::make_tuple(8, 6));
    return m.cls("RobustnessGraph", kClassDoc)
        .static_method({"plot_perf_worst", {"diagnose_result", "figsize"}, defaults, kPerfWorstDoc, 420},
                       plot_perf_worst)
        .static_method(
            {"plot_shift_histogram", {"diagnose_result", "figsize"}, defaults, kShiftDoc, 480},
            plot_shift_histogram)
        .static_method({"plot_perf", {"diagnose_result", "figsize"}, defaults, kPerfDoc, 380},
                       plot_perf)
        .create();
}

}  // namespace jostlekit
