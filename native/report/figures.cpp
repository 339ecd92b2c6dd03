// The figures of a report as plotly specifications (data and layout), made
// from the report's content. Every text from data or users is HTML-escaped:
// plotly shows entities as their characters and reads tags in labels.
#include <string>

#include "report/report.hpp"

namespace report {
namespace {

using namespace pybind11::literals;

// colour takes the position modulo 10, so that number must change with the length of this array.
// An eleventh model gets the colour of the first again.
constexpr const char* kPalette[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                    "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
// Indexed by noise level modulo 6 in worst_figures; the same rule holds between that number and
// this length.
constexpr const char* kDashes[] = {"solid", "dot", "dash", "longdash", "dashdot", "longdashdot"};

// The colour of the model at position i, the same in every figure.
py::str colour(Py_ssize_t i) { return py::str(kPalette[i % 10]); }

// Text for plotly's labels: plotly reads tags in them and decodes &amp;, &lt;,
// &gt; and numeric references (not &quot;), so quotes become numeric ones.
std::string plotly_text(const std::string& text) { return escape_markup(text, "&#34;"); }

// Goes through py::str first, so names that are not strings, such as integer column names, work as
// well.
std::string plotly_text(const py::handle& text) { return plotly_text(py::str(text).cast<std::string>()); }

py::str label(const py::handle& text) { return py::str(plotly_text(text)); }

// The title is put in as it is, so callers must escape it beforehand with plotly_text.
py::dict axis(const std::string& title) {
    // Hover values as plain numbers (0.0002488), not with SI prefixes (248.8u).
    return py::dict("title"_a = py::dict("text"_a = title), "automargin"_a = true, "hoverformat"_a = ".4g",
                    "exponentformat"_a = "e");
}

// Expects texts that are already escaped, unlike figure_layout, which escapes its arguments
// itself. Each call builds new dicts, so the figure functions can change the result without
// touching another figure.
py::dict layout(const std::string& title, const std::string& x, const std::string& y) {
    return py::dict("title"_a = py::dict("text"_a = title), "xaxis"_a = axis(x), "yaxis"_a = axis(y),
                    "margin"_a = py::dict("t"_a = 50, "r"_a = 20), "hovermode"_a = "closest",
                    // Trace names whole in hover labels: plotly would cut them
                    // at 15 characters of their escaped text.
                    "hoverlabel"_a = py::dict("namelength"_a = -1),
                    "legend"_a = py::dict("orientation"_a = "h", "y"_a = -0.2),
                    "height"_a = 440);
}

// Callers pass the length of the output list before they append, so ids count up from "figure-0".
// Taking the index from anything else could give two figures the same id.
py::dict figure_spec(Py_ssize_t index, const char* kind, const py::list& data, const py::dict& lay) {
    return py::dict("id"_a = "figure-" + std::to_string(index), "kind"_a = kind, "data"_a = data,
                    "layout"_a = lay);
}

py::list difference(const py::handle& a, const py::handle& b) {
    py::list out;
    py::list la = py::reinterpret_borrow<py::list>(a), lb = py::reinterpret_borrow<py::list>(b);
    for (Py_ssize_t i = 0; i < rt::length(la); ++i) {
        py::object x = la[py::int_(i)], y = lb[py::int_(i)];
        out.append((x.is_none() || y.is_none()) ? py::object(py::none()) : py::object(x - y));
    }
    return out;
}

// Draws one figure per scorer with two traces per model: a box over the single scores and a dotted
// line through the medians.
void robustness_figures(py::list& out, const py::dict& content) {
    py::dict settings = content["settings"];
    py::list levels = settings["noise_levels"];
    for (py::handle scorer : settings["scorers"]) {
        py::list data;
        Py_ssize_t mi = 0;
        for (py::handle model : content["models"]) {
            py::object name = model["name"];
            py::str c = colour(mi++);
            py::dict rob = content["robustness"][name][scorer];
            py::list x, y;
            py::list scores = rob["scores"];
            // Flattens the scores into pairs by repeating the level for each of its scores: 3
            // levels with 10 scores make 30 points. Both this x and medx use level_text, so that
            // the median line meets the boxes at the same axis positions.
            for (Py_ssize_t i = 0; i < rt::length(levels); ++i) {
                for (py::handle v : py::list(scores[py::int_(i)])) {
                    x.append(level_text(levels[py::int_(i)]));
                    y.append(v);
                }
            }
            py::list medx;
            for (py::handle l : levels) medx.append(level_text(l));
            data.append(py::dict("type"_a = "box", "name"_a = label(name), "x"_a = x, "y"_a = y,
                                 "legendgroup"_a = label(name), "offsetgroup"_a = label(name),
                                 "boxpoints"_a = "all", "jitter"_a = 0.3, "pointpos"_a = 0,
                                 "marker"_a = py::dict("color"_a = c), "line"_a = py::dict("color"_a = c)));
            // Sharing the legendgroup of the box makes one legend click hide or show both traces;
            // showlegend is off so that the model is listed once.
            data.append(py::dict("type"_a = "scatter", "mode"_a = "lines", "x"_a = medx,
                                 "y"_a = rob["median"], "name"_a = label(name) + py::str(" median"),
                                 "legendgroup"_a = label(name), "showlegend"_a = false,
                                 "line"_a = py::dict("dash"_a = "dot", "color"_a = c)));
        }
        py::dict lay = layout("Score by noise level: " + plotly_text(scorer), "noise level (x feature std)",
                              plotly_text(scorer));
        // Puts the boxes of several models side by side at a level, by their offsetgroup, where
        // they would otherwise overlap.
        lay["boxmode"] = "group";
        out.append(figure_spec(rt::length(out), "robustness", data, lay));
    }
}

// Draws one figure per scorer with a trace for each pair of model and noise level. Colour tells
// the model and dash the level.
void worst_figures(py::list& out, const py::dict& content) {
    py::dict settings = content["settings"];
    py::list levels = settings["noise_levels"];
    py::list fractions = settings["worst_fractions"];
    Py_ssize_t nl = rt::length(levels);
    for (py::handle scorer : settings["scorers"]) {
        py::list data;
        Py_ssize_t mi = 0;
        for (py::handle model : content["models"]) {
            py::object name = model["name"];
            py::str c = colour(mi++);
            py::dict rob = content["robustness"][name][scorer];
            for (Py_ssize_t i = 0; i < nl; ++i) {
                // The three tables are indexed by noise level first, which leaves a list with one
                // value per fraction, in step with the x values.
                py::object med = py::list(rob["worst_median"])[py::int_(i)];
                py::object lo = py::list(rob["worst_min"])[py::int_(i)];
                py::object hi = py::list(rob["worst_max"])[py::int_(i)];
                // Only the first and last levels are drawn at the start; the others wait in the
                // legend until clicked. With 2 models and 5 levels that is 4 of 10 traces, and
                // with a single level both tests pick the same one.
                bool shown = i == 0 || i == nl - 1;
                data.append(py::dict(
                    "type"_a = "scatter", "mode"_a = "lines+markers", "x"_a = fractions, "y"_a = med,
                    "name"_a = label(name) + py::str(" @ noise ") + level_text(levels[py::int_(i)]),
                    "error_y"_a = py::dict("type"_a = "data", "symmetric"_a = false,
                                           "array"_a = difference(hi, med),
                                           "arrayminus"_a = difference(med, lo), "thickness"_a = 1,
                                           "color"_a = c),
                    "line"_a = py::dict("color"_a = c, "dash"_a = kDashes[i % 6]), "marker"_a = py::dict("color"_a = c),
                    "visible"_a = shown ? py::object(py::bool_(true)) : py::object(py::str("legendonly"))));
            }
        }
        py::dict lay = layout("Score on the worst-served samples: " + plotly_text(scorer),
                              "worst fraction of samples", plotly_text(scorer));
        out.append(figure_spec(rt::length(out), "worst", data, lay));
    }
}

// Each feature of a sensitivity as the figure names it: "name (kind)",
// escaped; a content made before kinds were kept names the feature alone.
py::list feature_labels(const py::dict& sensitivity) {
    py::list names = sensitivity["feature_names"], out;
    py::object kinds = sensitivity.contains("noise_kinds") ? py::object(sensitivity["noise_kinds"]) : py::object(py::none());
    for (Py_ssize_t j = 0; j < rt::length(names); ++j) {
        std::string text = py::str(names[py::int_(j)]).cast<std::string>();
        // The kind is added before label runs, so name and kind are escaped together. kinds must
        // run parallel to the feature names.
        if (!kinds.is_none()) text += " (" + py::str(kinds[py::int_(j)]).cast<std::string>() + ")";
        out.append(label(py::str(text)));
    }
    return out;
}

void sensitivity_figures(rt::Scope& s, py::list& out, const py::dict& content) {
    py::dict settings = content["settings"];
    py::object np = s.g("np");
    for (py::handle scorer : settings["scorers"]) {
        py::list data;
        py::list order;
        Py_ssize_t mi = 0;
        for (py::handle model : content["models"]) {
            py::object name = model["name"];
            // The position advances before the contains test below can skip a model, so the models
            // after a skipped one keep the colours they have in the other figures.
            py::str c = colour(mi++);
            py::dict sens = content["sensitivity"][name];
            if (!sens.contains(scorer)) continue;
            py::dict b = sens[scorer];
            py::list features = feature_labels(b);
            // The first model that has this scorer sets the feature order for the whole figure;
            // later models leave it alone.
            if (rt::length(order) == 0) {
                py::object mean = np.attr("asarray")(b["importances_mean"], "dtype"_a = "float64");
                // Sorts by rising mean, and plotly stacks categories upwards, so the feature with
                // the largest drop ends on top. None becomes NaN in the float array and then
                // counts as 0, and the stable sort keeps ties in feature order: means of 0.02,
                // None and 0.30 give the order 1, 0, 2.
                for (py::handle i : np.attr("argsort")(np.attr("nan_to_num")(mean), "kind"_a = "stable")) {
                    order.append(features[i]);
                }
            }
            // The boxes lie on their side, so the drops go on x and the feature labels on y.
            py::list x, y;
            py::list imps = b["importances"];
            for (Py_ssize_t j = 0; j < rt::length(features); ++j) {
                for (py::handle v : py::list(imps[py::int_(j)])) {
                    x.append(v);
                    y.append(features[py::int_(j)]);
                }
            }
            data.append(py::dict("type"_a = "box", "orientation"_a = "h", "name"_a = label(name), "x"_a = x,
                                 "y"_a = y, "offsetgroup"_a = label(name), "boxpoints"_a = "all",
                                 "jitter"_a = 0.3, "pointpos"_a = 0, "marker"_a = py::dict("color"_a = c),
                                 "line"_a = py::dict("color"_a = c)));
        }
        py::dict lay = layout("Sensitivity by feature: " + plotly_text(scorer),
                              "score drop when the feature alone is noisy", "feature");
        lay["boxmode"] = "group";
        // This refers to the dict inside lay and is no copy, so the settings below reach the
        // figure.
        py::dict yaxis = lay["yaxis"];
        yaxis["categoryorder"] = "array";
        yaxis["categoryarray"] = order;
        // Without a fixed type plotly could read feature names that look like numbers as positions
        // on a numeric axis.
        yaxis["type"] = "category";
        // Adds 28 pixels per feature once the default height is too small: 11 features would need
        // 428 and stay at 440, while 12 get 456.
        lay["height"] = std::max<Py_ssize_t>(440, 120 + 28 * rt::length(order));
        out.append(figure_spec(rt::length(out), "sensitivity", data, lay));
    }
}

// The residuals by category: a box from the quartiles, whiskers from the 10
// and 90 % quantiles, a line at the median.
py::dict category_boxes(const py::dict& bins, const py::str& prefix) {
    // The quantiles are already computed, so plotly gets the box edges directly and has no raw
    // points to show. The lists in bins must run parallel to the names.
    py::list names;
    for (py::handle v : bins["x"]) names.append(label(v));
    return py::dict("type"_a = "box", "x"_a = names, "q1"_a = bins["q25"], "median"_a = bins["q50"],
                    "q3"_a = bins["q75"], "lowerfence"_a = bins["q10"], "upperfence"_a = bins["q90"],
                    "name"_a = prefix + py::str("10, 25, 50, 75, 90 %"), "legendgroup"_a = prefix,
                    "boxpoints"_a = false);
}

// Draws one figure per model and panel. A categorical panel holds one box trace per group; any
// other panel holds a sample cloud, a trend line and bin medians for each group.
void residual_figures(py::list& out, const py::dict& content) {
    for (py::handle model : content["models"]) {
        py::object name = model["name"];
        py::dict res = content["residuals"][name];
        for (py::handle panel : res["panels"]) {
            py::list data;
            // With a single group the prefix is empty and the legend names stay short; with more,
            // they start with "class ...: ", and the shared prefix ties the traces of a group
            // together in the legend.
            bool split = rt::length(panel["groups"]) > 1;
            const bool categorical = rt::truth(panel["categorical"]);
            for (py::handle g : panel["groups"]) {
                py::str prefix = split ? py::str("class ") + label(g["label"]) + py::str(": ") : py::str("");
                py::dict bins = g["bins"];
                if (categorical) {
                    data.append(category_boxes(bins, prefix));
                    // Leaves before sample and lowess are read, so a categorical group does not
                    // need those keys.
                    continue;
                }
                data.append(py::dict("type"_a = "scatter", "mode"_a = "markers", "x"_a = g["sample"]["x"],
                                     "y"_a = g["sample"]["y"], "name"_a = prefix + py::str("sample"),
                                     "legendgroup"_a = prefix, "marker"_a = py::dict("size"_a = 4, "opacity"_a = 0.35)));
                data.append(py::dict("type"_a = "scatter", "mode"_a = "lines", "x"_a = g["lowess"]["x"],
                                     "y"_a = g["lowess"]["y"], "name"_a = prefix + py::str("LOWESS trend"),
                                     "legendgroup"_a = prefix, "line"_a = py::dict("width"_a = 3)));
                // The bar runs from the 25 % to the 75 % quantile, given as distances from the
                // median, and is lopsided when the residuals in the bin are.
                data.append(py::dict(
                    "type"_a = "scatter", "mode"_a = "markers", "x"_a = bins["x"], "y"_a = bins["q50"],
                    "name"_a = prefix + py::str("bin median, 25-75 %"), "legendgroup"_a = prefix,
                    "marker"_a = py::dict("symbol"_a = "diamond", "size"_a = 8),
                    "error_y"_a = py::dict("type"_a = "data", "symmetric"_a = false,
                                           "array"_a = difference(bins["q75"], bins["q50"]),
                                           "arrayminus"_a = difference(bins["q50"], bins["q25"]))));
            }
            std::string against = plotly_text(panel["label"]);
            py::dict lay = layout("Residuals of " + plotly_text(name) + " against " + against, against,
                                  "residual");
            if (categorical) {
                // Keeps categories whose names look like numbers as separate labels instead of
                // points on a numeric scale.
                lay["xaxis"]["type"] = "category";
                lay["boxmode"] = "group";
            }
            out.append(figure_spec(rt::length(out), "residuals", data, lay));
        }
    }
}

}  // namespace

py::str plotly_label(const py::handle& text) { return label(text); }
py::str model_colour(Py_ssize_t i) { return colour(i); }
// Takes raw text and escapes all three strings; text that is already escaped would show its
// entities literally.
py::dict figure_layout(const std::string& title, const std::string& x, const std::string& y) {
    return layout(plotly_text(title), plotly_text(x), plotly_text(y));
}

// The order of these calls sets both the order and the ids of the figures, since all of them
// append to the same list. Each section is tested first because the functions read its key without
// checking; a report with none of them gives an empty list.
py::list figure_specs(rt::Scope& s, const py::dict& content) {
    py::list out;
    if (has_section(content, "robustness")) {
        robustness_figures(out, content);
        worst_figures(out, content);
        flip_figures(out, content);
    }
    if (has_section(content, "sensitivity")) sensitivity_figures(s, out, content);
    if (has_section(content, "residuals")) residual_figures(out, content);
    return out;
}

}  // namespace report
