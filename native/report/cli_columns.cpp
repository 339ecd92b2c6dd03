// The command's lookups: the target, the features and the columns each model
// was fitted with, in the data's columns; the --scoring names among
// scikit-learn's. Each miss names what was looked for, where, and the closest
// names (case aside first: 'BMI' finds 'bmi').
#include <string>

#include "common/close_names.hpp"
#include "report/cli.hpp"

namespace report {
namespace cli {

using namespace pybind11::literals;

namespace {

// " Did you mean 'a', 'b'?" with at most `n` names of `options` close to
// `word`: those equal to it but for case, then difflib's (above `cutoff`),
// case aside.
std::string suggestion(const py::handle& word, const py::list& options, int n = 1, double cutoff = 0.6) {
    py::list found = close_names::of(word, options, n, cutoff);
    std::string names;
    for (py::handle f : found) names += (names.empty() ? "" : ", ") + quoted(f);
    return names.empty() ? "" : " Did you mean " + names + "?";
}

std::string columns_text(const py::list& columns) {
    std::string out;
    for (py::handle c : columns) out += (out.empty() ? "" : ", ") + quoted(c);
    return out;
}

// Every column can be perturbed (numeric ones with Gaussian noise, the others
// with a swap of categories): a feature must be a column and not the target.
void check_features(rt::Scope& s, const py::object& frame, const py::object& features, const py::object& target,
                    const std::string& where) {
    py::list columns(frame.attr("columns"));
    py::list seen;
    for (py::handle f : features) {
        if (seen.contains(f)) fail(s, "the feature column " + quoted(f) + " is given twice (--features)");
        seen.append(f);
        if (rt::eq(f, target)) fail(s, "the feature column " + quoted(f) + " is the target (--target)");
        if (!columns.contains(f)) {
            fail(s, "the feature column " + quoted(f) + " is not in " + where + " (columns: " + columns_text(columns) +
                        ")." + suggestion(f, columns));
        }
    }
}

// Every column a model was fitted with (feature_names_in_) is in the data.
void check_fitted_columns(rt::Scope& s, const py::dict& models, const py::list& columns, const py::object& target,
                          const std::string& where) {
    for (auto item : models) {
        py::object names = py::getattr(item.second, "feature_names_in_", py::none());
        if (names.is_none()) continue;
        for (py::handle c : names) {
            if (columns.contains(c)) continue;
            std::string why = rt::eq(c, target) ? ": it is the --target" : "." + suggestion(c, columns);
            fail(s, "the model " + quoted(item.first) + " was fitted with the column " + quoted(c) +
                        ", which " + where + " does not have as a feature" + why);
        }
    }
}

}  // namespace

py::object checked_columns(rt::Scope& s, const py::object& frame, const py::object& args, const py::dict& models) {
    std::string where = "the data file " + quoted(args.attr("data"));
    py::object target = args.attr("target");
    py::list columns(frame.attr("columns"));
    if (!target.is_none() && !columns.contains(target)) {
        fail(s, "the target column " + quoted(target) + " is not in " + where + " (columns: " + columns_text(columns) +
                    ")." + suggestion(target, columns));
    }
    py::list features_of_x;
    for (py::handle c : columns) {
        if (!rt::eq(c, target)) features_of_x.append(c);
    }
    check_fitted_columns(s, models, features_of_x, target, where);
    py::object features = args.attr("features");
    if (features.is_none()) return features;
    check_features(s, frame, features, target, where);
    return py::list(features);
}

py::object checked_kinds(rt::Scope& s, const py::object& frame, const py::object& args) {
    py::object given = args.attr("noise_kind");
    if (given.is_none()) return given;
    std::string where = "the data file " + quoted(args.attr("data"));
    py::list columns(frame.attr("columns"));
    py::dict by_column;
    bool bare = false;
    for (py::handle entry : given) {
        const std::string text = entry.cast<std::string>();
        const std::size_t eq = text.rfind('=');
        if (eq == std::string::npos) {
            if (rt::length(given) > 1) {
                fail(s, "--noise-kind takes one KIND for every feature or COLUMN=KIND entries, got " + quoted(given));
            }
            bare = true;
            continue;
        }
        py::str column(text.substr(0, eq)), kind(text.substr(eq + 1));
        if (!columns.contains(column)) {
            fail(s, "the --noise-kind column " + quoted(column) + " is not in " + where + " (columns: " +
                        columns_text(columns) + ")." + suggestion(column, columns));
        }
        if (by_column.contains(column)) fail(s, "the --noise-kind column " + quoted(column) + " is given twice");
        by_column[column] = kind;
    }
    return bare ? py::object(given[py::int_(0)]) : py::object(by_column);
}

void check_scorers(rt::Scope& s, const py::object& scoring) {
    if (scoring.is_none()) return;
    py::list known(py::module_::import("sklearn.metrics").attr("get_scorer_names")());
    for (py::handle name : scoring) {
        if (known.contains(name)) continue;
        fail(s, "unknown scorer " + quoted(name) + " (--scoring)." + suggestion(name, known, 3, 0.0) +
                    " sklearn.metrics.get_scorer_names() lists them all.");
    }
}

}  // namespace cli
}  // namespace report
