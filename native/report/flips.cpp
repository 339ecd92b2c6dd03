// The report's samples that flip first: the content (each model's count of
// samples by flip level and its most fragile rows with their feature
// values), its histogram and its section of the page. Read off the
// robustness result: no model call of its own.
#include <string>
#include <vector>

#include "report/report.hpp"

namespace report {
namespace {

using namespace pybind11::literals;

// The most fragile rows the page lists, per model.
constexpr Py_ssize_t kFragileRows = 10;

// A cell of X as plain JSON: a number (None for NaN or a missing value), a
// bool, or the value's text.
py::object cell(rt::Scope& s, const py::handle& v) {
    if (v.is_none()) return py::none();
    if (py::isinstance<py::bool_>(v) || py::isinstance(v, s.g("np").attr("bool_"))) return py::bool_(rt::truth(v));
    if (rt::truth(s.g("isinstance")(v, s.g("Real")))) return number(v);
    if (rt::truth(s.g("isinstance")(v, py::make_tuple(py::type::of(s.g("pd").attr("NA")), py::type::of(s.g("pd").attr("NaT")))))) {
        return py::none();
    }
    return py::str(v);
}

// The positions in X of the perturbed features (named as shown).
py::list feature_positions(const py::list& columns, const py::list& features) {
    py::list out;
    for (py::handle f : features) {
        for (Py_ssize_t j = 0; j < rt::length(columns); ++j) {
            if (rt::eq(columns[py::int_(j)], f)) {
                out.append(py::int_(j));
                break;
            }
        }
    }
    return out;
}

// The values of rows (positions) at the columns cols of X, as lists of cells.
py::list row_values(rt::Scope& s, const py::object& X, const py::object& rows, const py::list& cols) {
    py::object np = s.g("np");
    const bool frame = py::isinstance(X, s.g("pd").attr("DataFrame"));
    py::object table = frame ? py::object(X.attr("iloc")[py::make_tuple(rows, cols)].attr("to_numpy")("dtype"_a = "object"))
                             : py::object(np.attr("asarray")(X)[py::make_tuple(rows)][py::make_tuple(rt::colon(), cols)]
                                              .attr("astype")("object"));
    py::list out;
    for (py::handle r : table) {
        py::list cells;
        for (py::handle v : r) cells.append(cell(s, v));
        out.append(cells);
    }
    return out;
}

}  // namespace

py::dict flips_content(rt::Scope& s, const py::object& result, const py::str& model, const py::object& X,
                       const py::list& columns) {
    py::object np = s.g("np");
    py::object levels = np.attr("asarray")(result.attr("flip_levels")[model], "dtype"_a = np.attr("float64"));
    py::object grid = np.attr("unique")(result.attr("noise_levels"));
    py::list counts;
    for (py::handle l : grid) counts.append(py::int_(np.attr("count_nonzero")(rt::compare(levels, l, Py_EQ))));
    // The most fragile rows: the smallest flip levels, ties in row order.
    py::object finite = np.attr("flatnonzero")(np.attr("isfinite")(levels));
    py::object order = finite[np.attr("argsort")(levels[finite], "kind"_a = "stable")];
    py::object rows = order[py::slice(0, kFragileRows, 1)];
    py::list features = result.attr("feature_names");
    py::object index = py::getattr(X, "index", py::none());
    py::list fragile;
    py::list values = row_values(s, X, rows, feature_positions(columns, features));
    for (Py_ssize_t i = 0; i < rt::length(values); ++i) {
        py::object at = rows[py::int_(i)];
        py::object label = index.is_none() ? py::object(py::str(at)) : py::object(py::str(index[at]));
        fragile.append(py::dict("row"_a = label, "level"_a = number(levels[at]), "values"_a = values[py::int_(i)]));
    }
    return py::dict("levels"_a = numbers(s, grid), "counts"_a = counts,
                    "never"_a = py::int_(np.attr("count_nonzero")(np.attr("isinf")(levels))),
                    "features"_a = features, "fragile"_a = fragile,
                    "rtol"_a = number(result.attr("flip_rtol")));
}

void flip_figures(py::list& out, const py::dict& content) {
    if (!content.contains("flips")) return;
    py::list data, axis;
    Py_ssize_t mi = 0;
    for (py::handle model : content["models"]) {
        py::object name = model["name"];
        py::dict f = content["flips"][name];
        py::list x, y;
        // Every level on the axis; a bar only where samples flip (an empty
        // one would still be a shape under the mouse).
        auto add = [&](const py::str& at, const py::handle& count) {
            if (mi == 0) axis.append(at);
            if (!rt::truth(count)) return;
            x.append(at);
            y.append(count);
        };
        py::list counts = f["counts"];
        for (Py_ssize_t i = 0; i < rt::length(counts); ++i) add(level_text(py::list(f["levels"])[py::int_(i)]), counts[py::int_(i)]);
        add(py::str("never"), f["never"]);
        data.append(py::dict("type"_a = "bar", "name"_a = plotly_label(name), "x"_a = x, "y"_a = y,
                             "marker"_a = py::dict("color"_a = model_colour(mi++))));
    }
    py::dict lay = figure_layout("Samples by the noise level at which their prediction first changes",
                                 "flip level (noise level)", "samples");
    lay["barmode"] = "group";
    py::dict xaxis = lay["xaxis"];
    xaxis["type"] = "category";
    xaxis["categoryorder"] = "array";
    xaxis["categoryarray"] = axis;
    out.append(py::dict("id"_a = "figure-" + std::to_string(rt::length(out)), "kind"_a = "flips", "data"_a = data,
                        "layout"_a = lay));
}

std::string flips_section(const py::dict& c, const py::list& specs) {
    if (!c.contains("flips")) return "";
    auto e = [](const py::handle& v) { return escape_html(v); };
    auto n = [](const py::handle& v) { return escape_html(format_number(v)); };
    std::vector<std::string> head = {"model", "row", "flip level"};
    py::list features;
    py::object rtol = py::none();
    bool regressor = false;  // the tolerance is said only where a regressor uses it
    std::string body;
    for (py::handle m : c["models"]) {
        py::object name = m["name"];
        py::dict f = c["flips"][name];
        features = f["features"];
        rtol = f["rtol"];
        regressor = regressor || rt::eq(m["task"], "regression");
        for (py::handle r : f["fragile"]) {
            std::vector<std::string> cells = {e(name), e(r["row"]), n(r["level"])};
            for (py::handle v : r["values"]) cells.push_back(py::isinstance<py::str>(v) ? e(v) : n(v));
            body += html_row(cells);
        }
    }
    for (py::handle f : features) head.push_back(e(f));
    std::string figures;
    for (py::handle sp : specs) {
        if (!rt::eq(sp["kind"], "flips")) continue;
        figures += "<div class=\"figure\" id=\"" + py::str(sp["id"]).cast<std::string>() + "\" data-figure=\"flips\"></div>\n";
    }
    return "<section id=\"flips\">\n<h2>Samples that flip first</h2>\n"
           "<p class=\"how-to-read\">For each sample, the smallest noise level at which its prediction changes "
           "against the model&#39;s own prediction on the clean data in at least half of the repeats" +
           (regressor ? " (a regressor&#39;s by more than " + n(rtol) + " &times; its clean value)" : std::string()) +
           "; &ldquo;never&rdquo; where no level changes it. "
           "Bars far to the left are samples that give way at little noise. The table lists each model&#39;s "
           "most fragile rows with the values of the perturbed features.</p>\n" +
           figures +
           html_details("Table: the most fragile rows", html_table("flips", head, body)) + "</section>\n";
}

}  // namespace report
