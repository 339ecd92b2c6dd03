// Module vemra.diagnoser.report: a self-contained HTML report of models'
// robustness to input noise, with pass/fail conditions and a command.
#include "report/report.hpp"

namespace {

// Sets up the module's Python namespace and its docstring. The build function first imports the
// names the C++ code looks up at run time, then builds each public object with a factory that
// receives the same module, and binds the result under its Python name. RT_MODULE at the end joins
// name, docstring and build function.
constexpr const char* kDoc =
    "A report to share: report() measures one or several fitted models with\n"
    "vemra.diagnoser.inspection and returns a Report, one interactive HTML page\n"
    "(save_html, inline in Jupyter) with the numbers behind it (to_dict, to_json)\n"
    "and the outcome of conditions (MaxDrop, MinWorstScore). main() is the\n"
    "command `vemra-diagnoser report`. The figures need the extra `report`:\n"
    "pip install \"vemra-diagnoser[report]\".";

// The names bound here are what rt::Scope::g finds elsewhere: g("np"), g("pd") and g("Real") rely
// on these imports, so changing an alias means changing each lookup of it.
void build(rt::Module& m) {
    m.from_import("copy", {{"deepcopy", nullptr}});
    m.import_as("json", "json");
    m.import_as("math", "math");
    m.import_as("sys", "sys");
    m.import_as("numpy", "np");
    m.from_import("numbers", {{"Integral", nullptr}, {"Real", nullptr}});
    // The second string is the name bound in the module; nullptr keeps the imported name, as
    // g("Real") shows for the line above.
    m.from_import("importlib.metadata", {{"version", "package_version"}});
    m.import_as("pandas", "pd");
    m.from_import("sklearn.base", {{"is_classifier", nullptr}});
    m.from_import("sklearn.metrics", {{"check_scoring", nullptr}});
    m.from_import("sklearn.utils", {{"_safe_indexing", nullptr}});
    m.from_import("sklearn.utils.validation", {{"check_is_fitted", nullptr}, {"check_consistent_length", nullptr}, {"_num_samples", nullptr}});
    m.from_import("sklearn.utils._param_validation",
                  {{"HasMethods", nullptr}, {"Interval", nullptr}, {"validate_parameter_constraints", nullptr}});
    m.from_import("inspection", {{"noise_robustness", nullptr}, {"noise_sensitivity", nullptr},
                                  {"_noise_robustness_with_clean_responses", nullptr},
                                  {"_noise_sensitivity_with_baseline", nullptr}, {"_sampled_rows", nullptr},
                                  {"_checked_inputs", nullptr}}, 1);
    m.bind("MaxDrop", report::make_max_drop(m));
    m.bind("MinWorstScore", report::make_min_worst_score(m));
    m.bind("Report", report::make_report_class(m));
    m.bind("report", report::make_report_function(m));
    m.bind("main", report::make_main(m));
}

}  // namespace

RT_MODULE(report, "vemra.diagnoser.report", kDoc, build)
