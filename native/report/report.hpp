// Internal declarations shared by the source files of module report.
#pragma once

#include <functional>
#include <string>
#include <vector>
#include <utility>

#include "runtime/runtime.hpp"

namespace report {

// ---- the Report class and the report() call (report_class.cpp, report_call.cpp, report_run.cpp)
py::object make_report_class(const rt::Module& m);
py::object make_report_function(const rt::Module& m);

// report()'s arguments, each checked: what the measurements read.
struct Call {
    py::dict models;            // name -> fitted model
    py::object X, y, features;  // features as given (None: all)
    py::object noise_kind;      // as given: None, a kind, a callable or a dict
    py::object noise_levels;    // list of float
    py::object fractions;       // worst fractions the conditions add, or None
    py::object scoring, n_jobs, title;
    py::list conditions;
    py::object seed;            // int
    py::object n_repeats;       // the setting as given: int, or dict of section -> int
    py::object robustness_repeats, sensitivity_repeats;
    py::object flip_rtol = py::none();  // as given: None or a float
    bool robustness = true, sensitivity = true, residuals = true;
};
// Everything report() checks before its first prediction; the errors of
// scikit-learn's parameter validation, ValueError and TypeError.
Call check_call(rt::Scope& s, const py::dict& params);
// The measurements of a checked call, gathered in a Report.
py::object evaluate(rt::Scope& s, const Call& call);
// The sections of a report, in page order, and their names as a list.
constexpr const char* kSections[] = {"robustness", "sensitivity", "residuals"};

// Runs `body`, then raises the warnings it raised again, those that differ
// only in their numbers as one (merged_warnings.cpp).
void with_merged_warnings(rt::Scope& s, const std::function<void()>& body);

// ---- a Dask X (dask_sample.cpp)
bool on_dask(const py::object& X);
// The sorted rows of X that noise_sensitivity's max_samples=most keeps for
// seed, or None when X has no more rows than that.
py::object sample_rows(rt::Scope& s, const py::object& X, const py::object& seed, Py_ssize_t most);
// data (numpy, pandas or Dask; None stays None) at those rows: a Dask
// collection stays lazy (a Dask DataFrame keeps its columns).
py::object rows_of(rt::Scope& s, const py::object& data, const py::object& rows);
// X and y computed into the caller in one compute.
std::pair<py::object, py::object> gathered(rt::Scope& s, const py::object& X, const py::object& y);

// ---- conditions (conditions.cpp)
py::object make_max_drop(const rt::Module& m);
py::object make_min_worst_score(const rt::Module& m);
// The condition objects of `conditions` (None, or a list of condition objects
// and dicts), checked against the grid; ValueError/TypeError when one is not valid.
py::list normalise_conditions(rt::Scope& s, const py::object& conditions);
// Every worst fraction the conditions need.
py::list condition_fractions(const py::list& conditions);
// One outcome dict per condition and model.
py::list evaluate_conditions(rt::Scope& s, const py::list& conditions, const py::dict& content);

// ---- residual summaries (residuals.cpp)
// The residuals of one model summarised against its prediction and its most
// sensitive features: bins with quantiles, a LOWESS trend and a sample.
// `known` holds responses of the model to X already made, by method name
// (predict, predict_proba); those are not asked again.
py::dict residual_summary(rt::Scope& s, const py::object& estimator, const py::object& X,
                          const py::object& y, const py::list& columns,
                          const py::list& top_features, const py::object& seed, const py::dict& known);

// ---- the page (page.cpp, figures.cpp, escape.cpp)
// Whether a report's content holds a section (every one in content made
// before sections could be chosen).
bool has_section(const py::dict& content, const char* section);
// The full HTML document of a report's content.
std::string render_page(rt::Scope& s, const py::dict& content);
// The figure specifications (plotly data and layout) of a report's content.
py::list figure_specs(rt::Scope& s, const py::dict& content);
// Text with &, <, >, ' and " as references, `quote` standing for ": the
// part that HTML and plotly's labels share.
std::string escape_markup(const std::string& text, const char* quote);
// Text safe inside HTML text and attribute values.
std::string escape_html(const std::string& text);
std::string escape_html(const py::handle& text);
// JSON safe inside a <script> element.
std::string script_json(rt::Scope& s, const py::handle& value);
// 'sha256-...' of a script's text.
std::string csp_hash(const std::string& text);
// A number as the page shows it.
std::string format_number(const py::handle& value);

// The page's pieces, for the sections of other files: a table row, a table
// of class cls, a folded table; a trace name for plotly, model i's colour
// and a figure's layout (its texts escaped for plotly).
std::string html_row(const std::vector<std::string>& cells);
std::string html_table(const char* cls, const std::vector<std::string>& head, const std::string& body);
std::string html_details(const char* summary, const std::string& inner);
py::str plotly_label(const py::handle& text);
py::str model_colour(Py_ssize_t i);
py::dict figure_layout(const std::string& title, const std::string& x, const std::string& y);

// ---- the samples that flip first (flips.cpp)
// One model's flips content from a RobustnessResult: the count of samples at
// each noise level and never, and its most fragile rows with the values of
// the perturbed features (columns: X's names as shown).
py::dict flips_content(rt::Scope& s, const py::object& result, const py::str& model, const py::object& X,
                       const py::list& columns);
// Its histogram (kind "flips"), appended to the figures, and its section of the page.
void flip_figures(py::list& out, const py::dict& content);
std::string flips_section(const py::dict& content, const py::list& specs);

// ---- the command (cli.cpp)
py::object make_main(const rt::Module& m);

// Python float or None for NaN/inf: the form of every number in the content.
py::object number(const py::handle& value);
// A noise level, fraction or threshold as text: 0.2, 15, -1e+09.
py::str level_text(const py::handle& value);
// A nested list of numbers (NaN as None) from an array.
py::object numbers(rt::Scope& s, const py::handle& array);

}  // namespace report
