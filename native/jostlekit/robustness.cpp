// Robustness: one model's performance under growing Gaussian noise on chosen
// features, at five noise levels run on a pool of threads.
#include <atomic>
#include <memory>
#include <mutex>

#include "common/progress_hook.hpp"
#include "jostlekit/jostlekit.hpp"
#include "scale/dask_input.hpp"

namespace jostlekit {
namespace {

using namespace pybind11::literals;

constexpr int kLevels = 5;
constexpr int kFractions = 10;

constexpr const char* kClassDoc =
    "Robustness of one fitted model to Gaussian noise in chosen features.\n\n"
    "fit(x, y) perturbs the columns named in change_cols with noise of\n"
    "0, 1, 2, 3 and 4 times std_step standard deviations, round_size times per\n"
    "level, and scores the model on every noisy copy (mean squared error for a\n"
    "regressor, ROC AUC for a classifier) and on its worst-served samples.";

constexpr const char* kInitDoc = "Store the model and the settings of the robustness run.";

constexpr const char* kFitDoc =
    "Run the robustness test on the test data x (2-D array) and target y.\n\n"
    "Sets score, base, std_resi_dict, std_resi_p, res_index and res (a table of\n"
    "the metric 'mse' against the noise level 'std', one row per noisy copy).";

py::object noise_level(rt::Scope& s, const py::object& std_step, int i) {
    return s.g("np").attr("round")(std_step * py::int_(i), 8);
}

// score(y, pred); Dask values are computed first, together, so that the
// metric's own conversions do not compute them again.
py::object metric_of(const py::object& score, const py::object& y, const py::object& pred) {
    std::vector<py::object> given = scale::concrete({y, pred});
    return score(given[0], given[1]);
}

// Prediction used for scoring: the flattened prediction of a regressor, the
// last column of predict_proba for a classifier.
void predict_for_task(rt::Scope& s, const py::object& self, const py::object& x, rt::Local& pred) {
    if (rt::truth(s.g("is_regressor")(self.attr("estimator")))) {
        pred = self.attr("estimator").attr("predict")(x).attr("ravel")();
    } else if (rt::truth(s.g("is_classifier")(self.attr("estimator")))) {
        pred = self.attr("estimator").attr("predict_proba")(x)[py::make_tuple(rt::colon(), -1)];
    }
}

// Seeding and drawing form one step across every worker of every fit in the
// process, so concurrent fits draw what each would draw alone. Never
// destroyed: an abandoned worker may still hold it at exit.
std::mutex& draw_lock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}

// Shared by a fit and its workers. A fit that leaves early (an error in
// another worker, KeyboardInterrupt) leaves its pool's threads running; they
// stop at their next repetition instead of drawing into the next fit's noise.
struct FitRun {
    std::atomic<bool> ended{false};
    progress_hook::Counter progress;  // the fit's bar, if progress is on
};

// Marks the run ended when fit leaves, by any path, and waits for a draw
// under way, so that none of its workers draws after fit has left.
class EndOnExit {
public:
    explicit EndOnExit(std::shared_ptr<FitRun> run) : run_(std::move(run)) {}
    ~EndOnExit() {
        run_->ended.store(true);
        rt::NoGil nogil;
        std::lock_guard<std::mutex> wait(draw_lock());
    }
    EndOnExit(const EndOnExit&) = delete;
    EndOnExit& operator=(const EndOnExit&) = delete;

private:
    std::shared_ptr<FitRun> run_;
};

void stop_if_ended(const FitRun& run) {
    if (run.ended.load()) rt::raise(PyExc_RuntimeError, "the fit of this worker has ended");
}

// One noise level: round_size noisy copies of x, each scored on its
// worst-served samples by ResilienceSingle.
py::object cal_robust(rt::Scope& s, const py::list& pos, const FitRun& run, py::object i,
                      py::object round_size, py::object std_step, py::object change_col,
                      py::object x, py::object y, py::object estimator, py::object feature_names,
                      py::object alpha_step) {
    py::list res_list, res_index, test_tmp;
    rt::Local resi("resi");
    py::tuple perturbed = py::make_tuple(rt::colon(), pos);

    for (py::handle j : s.g("range")(round_size)) {
        stop_if_ended(run);
        // The copy between seeding and drawing touches no generator, so it is
        // made before the draw lock is taken.
        py::object random = s.g("np").attr("random");
        py::object test_new = s.g("deepcopy")(x);
        // Dask columns: their values, so that the deviation is numpy's, whatever the chunks.
        py::object columns = scale::concrete(py::object(test_new[perturbed]));
        py::object k = py::int_(rt::length(change_col));
        py::object perturb_x;
        {
            std::unique_lock<std::mutex> guard(draw_lock(), std::defer_lock);
            {
                rt::NoGil nogil;
                guard.lock();
            }
            stop_if_ended(run);
            random.attr("seed")(j);
            py::object normal = s.g("np").attr("random").attr("normal");
            py::object scale = (std_step * i) * s.g("np").attr("std")(columns, 0);
            py::object n = x.attr("shape")[py::int_(0)];
            perturb_x = normal("loc"_a = 0, "scale"_a = scale, "size"_a = py::make_tuple(n, k));
        }
        test_new[perturbed] = py::object(x[perturbed]) + perturb_x.attr("reshape")(-1, k);
        test_tmp.append(test_new);
        resi = s.g("ResilienceSingle")("estimator"_a = estimator, "feature_names"_a = feature_names);
        res_list.attr("extend")(resi.get().attr("fit_for_robust")(test_new, y));
        for (int step = 1; step <= kFractions; ++step) {
            res_index.append(s.g("np").attr("round")(py::int_(step) * alpha_step, 8));
        }
        run.progress.update(1);
    }
    py::object p = resi.get().attr("p");
    return py::make_tuple(test_tmp, res_list, p, res_index);
}

void fit(rt::Scope& s, py::object self, py::object x, py::object y) {
    if (self.attr("feature_names").is_none()) self.attr("feature_names") = generated_names(s, x);

    rt::Local pred("pred");
    if (rt::truth(s.g("is_regressor")(self.attr("estimator")))) {
        pred = self.attr("estimator").attr("predict")(x).attr("ravel")();
        self.attr("score") = s.g("mean_squared_error");
    } else if (rt::truth(s.g("is_classifier")(self.attr("estimator")))) {
        pred = self.attr("estimator").attr("predict_proba")(x)[py::make_tuple(rt::colon(), -1)];
        self.attr("score") = s.g("roc_auc_score");
    }
    py::object score = self.attr("score");
    self.attr("base") = metric_of(score, y, pred.get());

    py::list pos;
    for (py::handle name : self.attr("change_cols")) {
        // atleast_1d: names that do not compare elementwise (a tuple) find
        // nothing, as an array without the name does.
        py::object where = s.g("np").attr("where");
        py::object found =
            s.g("np").attr("atleast_1d")(rt::compare_eq(self.attr("feature_names"), name));
        where = where(found);
        pos.append(where[py::int_(0)][py::int_(0)]);
    }

    self.attr("std_resi_dict") = py::dict();
    self.attr("std_resi_p") = py::dict();
    py::list test_new_lis, box_;

    auto run = std::make_shared<FitRun>();
    EndOnExit end_on_exit(run);
    // Progress: each repetition of each level, then the batch prediction.
    auto bar = progress_hook::open("Robustness.fit", [&] {
        return py::int_(kLevels) * self.attr("round_size") + py::int_(1);
    });
    run->progress = bar.counter();
    py::object worker = s.def(
        "cal_robust",
        {"i", "round_size", "std_step", "change_col", "x", "y", "estimator", "feature_names",
         "alpha_step"},
        [pos, run](rt::Scope& w, py::object i, py::object round_size, py::object std_step,
                         py::object change_col, py::object wx, py::object wy,
                         py::object west, py::object names, py::object alpha_step) {
            return cal_robust(w, pos, *run, i, round_size, std_step, change_col, wx, wy,
                              west, names, alpha_step);
        });

    // The jobs are made lazily, reading the settings afresh for each level.
    rt::ModulePtr module = s.module();
    int next_level = 0;
    py::object jobs = s.generator("genexpr", [module, self, worker, x, y, next_level]() mutable {
        if (next_level >= kLevels) return py::object();
        py::int_ i(next_level++);
        py::object delayed = rt::lookup(*module, "delayed");
        return py::object(delayed(worker)(i, self.attr("round_size"), self.attr("std_step"),
                                          self.attr("change_cols"), x, y, self.attr("estimator"),
                                          self.attr("feature_names"), self.attr("alpha_step")));
    });
    py::object pool = s.g("Parallel")("n_jobs"_a = -1, "backend"_a = "threading");
    py::object result = pool(jobs);

    for (int i = 0; i < kLevels; ++i) {
        py::object level = result[py::int_(i)];
        test_new_lis.attr("extend")(level[py::int_(0)]);
        py::object key = noise_level(s, self.attr("std_step"), i);
        self.attr("std_resi_dict")[key] = level[py::int_(1)];
        key = noise_level(s, self.attr("std_step"), i);
        self.attr("std_resi_p")[key] = level[py::int_(2)];
    }
    self.attr("res_index") = result[py::int_(0)][py::int_(3)];

    py::object test_new = s.g("np").attr("concatenate")(test_new_lis, 0);

    rt::Local pred_new("pred_new");
    predict_for_task(s, self, test_new, pred_new);
    bar.update(1);

    py::object m = y.attr("shape")[py::int_(0)];
    for (int i = 0; i < kLevels; ++i) {
        for (py::handle j : s.g("range")(self.attr("round_size"))) {
            py::object b = py::int_(i) * self.attr("round_size") + j;
            py::object block = pred_new.get()[rt::slice(b * m, (b + py::int_(1)) * m)];
            py::object metric = metric_of(self.attr("score"), y, block);
            py::list row = rt::list(metric, noise_level(s, self.attr("std_step"), i));
            box_.append(row);
        }
    }

    py::list columns = rt::list("mse", "std");
    py::object frame = s.g("pd").attr("DataFrame");
    self.attr("res") = frame(s.g("np").attr("array")(box_), "columns"_a = columns);
}

}  // namespace

py::object generated_names(rt::Scope& s, const py::object& x) {
    py::object array = s.g("np").attr("array");
    py::list names;
    for (py::handle c : s.g("range")(x.attr("shape")[py::int_(1)])) {
        names.append(py::str("x") + py::str(c));
    }
    return array(names);
}

void store_settings(rt::Scope& s, py::object self, py::object estimator, py::object feature_names,
                    py::object round_size, py::object std_step, py::object alpha_step,
                    py::object change_cols, py::object numer_feature_lis) {
    self.attr("estimator") = estimator;
    self.attr("round_size") = round_size;
    self.attr("change_cols") = change_cols;
    self.attr("std_step") = std_step;
    if (rt::exact_type(feature_names, &PyList_Type)) {
        feature_names = s.g("np").attr("array")(feature_names);
    }
    self.attr("feature_names") = feature_names;
    self.attr("alpha_step") = alpha_step;
    self.attr("numer_feature_lis") = numer_feature_lis;
}

rt::Def settings_def(const char* doc) {
    return {"__init__",
            {"self", "estimator", "feature_names", "round_size", "std_step", "alpha_step",
             "change_cols", "numer_feature_lis"},
            py::make_tuple(py::none(), 10, 0.1, 0.1, py::list(), py::none()),
            doc,
            20};
}

py::object make_robustness(const rt::Module& m) {
    return m.cls("Robustness", kClassDoc)
        .method(settings_def(kInitDoc), store_settings)
        .method({"fit", {"self", "x", "y"}, py::tuple(), kFitDoc, 40}, fit)
        .method({"diagnose", {"self"}, py::tuple(),
                 "Return the noise level ('std') and metric ('mse') of every noisy copy.", 200},
                diagnose)
        .method({"diagnose_perf", {"self"}, py::tuple(),
                 "Return the performance result for RobustnessGraph.plot_perf.", 220},
                diagnose_perf)
        .method({"diagnose_perf_worst", {"self", "std_", "worst_ratio", "xaxis"},
                 py::make_tuple(0.1, 0.1, "noise_level"),
                 "Return the worst-sample result for RobustnessGraph.plot_perf_worst.\n\n"
                 "xaxis 'noise_level' keeps the rows of fraction worst_ratio; 'worst_ratio'\n"
                 "keeps the rows of noise level std_.",
                 260},
                diagnose_perf_worst)
        .create();
}

}  // namespace jostlekit
