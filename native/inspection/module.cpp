// Module vemra.diagnoser.inspection: noise robustness in scikit-learn's
// conventions (functions, a result and displays).
#include "inspection/dask_robustness.hpp"
#include "inspection/displays.hpp"
#include "inspection/inspection.hpp"

namespace {

void build(rt::Module& m) {
    m.import_as("numpy", "np");
    m.import_as("pandas", "pd");
    m.import_as("warnings", "warnings");
    m.import_as("difflib", "difflib");
    m.from_import("numbers", {{"Integral", nullptr}, {"Real", nullptr}});
    m.from_import("joblib", {{"Parallel", nullptr}, {"delayed", nullptr}, {"effective_n_jobs", nullptr},
                              {"cpu_count", nullptr}});
    m.from_import("sklearn.base", {{"is_classifier", nullptr}});
    m.from_import("sklearn.metrics", {{"check_scoring", nullptr}, {"get_scorer", nullptr}});
    m.from_import("sklearn.utils", {{"Bunch", nullptr}, {"check_random_state", nullptr},
                                    {"check_consistent_length", nullptr}, {"_safe_indexing", nullptr}});
    m.from_import("sklearn.utils.validation", {{"check_is_fitted", nullptr}, {"_num_samples", nullptr}});
    m.from_import("sklearn.utils._optional_dependencies", {{"check_matplotlib_support", nullptr}});
    m.from_import("sklearn.utils._param_validation",
                  {{"InvalidParameterError", nullptr}, {"Interval", nullptr}, {"StrOptions", nullptr},
                   {"validate_parameter_constraints", nullptr}});
    // A repeat's standard normal draw is kept for its levels while the draws
    // of the threads at work fit in this size together; else each copy
    // draws its blocks again.
    m.bind("_KEEP_DRAW_BYTES", py::int_(std::size_t{128} << 20));
    // numpy's standard normal numbers drawn natively where that gives the
    // same numbers (false: numpy's Generator draws them).
    m.bind("_NATIVE_NORMALS", py::bool_(true));
    // noise_robustness counts the samples that flip (false: flip_levels is
    // None; the benchmark of their cost measures both).
    m.bind("_COUNT_FLIPS", py::bool_(true));
    m.bind("RobustnessResult", inspection::make_robustness_result(m));
    m.bind("noise_robustness", inspection::make_noise_robustness(m));
    m.bind("_noise_robustness_with_clean_responses", inspection::make_noise_robustness_clean(m));
    m.bind("noise_sensitivity", inspection::make_noise_sensitivity(m));
    m.bind("_noise_sensitivity_with_baseline", inspection::make_noise_sensitivity_known(m));
    m.bind("_sampled_rows", inspection::make_sampled_rows(m));
    m.bind("_checked_inputs", inspection::make_checked_inputs(m));
    // On Dask input, the noise levels whose copies' per-row states are kept
    // on the workers at once fit in this many bytes (at least one level);
    // None: a share of the distributed workers' memory limits, else 2 GiB.
    m.bind("_DASK_STATE_BYTES", py::none());
    // On Dask input whose copies' states exceed those bytes: each worst
    // fraction's threshold bracketed by a pilot's keys, this many standard
    // errors of a quantile on each side.
    m.bind("_DASK_BRACKET_SIGMAS", py::float_(6.0));
    // roc_auc on Dask input: the samples of one range of scores merged by one task.
    m.bind("_DASK_AUC_RANGE_ROWS", py::int_(std::size_t{1} << 20));
    // The tasks of noise_robustness on Dask input, found by name on the workers.
    for (auto task : inspection::make_dask_tasks(m)) m.bind(py::str(task.attr("__name__")).cast<std::string>().c_str(), py::reinterpret_borrow<py::object>(task));
    m.bind("RobustnessDisplay", inspection::make_robustness_display(m));
    m.bind("SensitivityDisplay", inspection::make_sensitivity_display(m));
}

}  // namespace

RT_MODULE(inspection, "vemra.diagnoser.inspection",
          "Noise robustness of fitted estimators in scikit-learn's conventions.", build)
