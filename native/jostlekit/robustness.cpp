// Robustness: one model's performance under growing Gaussian noise on chosen
// features, at five noise levels run on a pool of threads.
#include <exception>
#include <memory>
#include <mutex>

#include "common/dask_input.hpp"
#include "common/progress_hook.hpp"
#include "jostlekit/jostlekit.hpp"
#include "jostlekit/noise_engine.hpp"

namespace jostlekit {
namespace {

using namespace pybind11::literals;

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

// score(y, pred); Dask values are computed first, together, so that the
// metric's own conversions do not compute them again.
py::object metric_of(const py::object& score, const py::object& y, const py::object& pred) {
    std::vector<py::object> given = dask_input::concrete({y, pred});
    return score(given[0], given[1]);
}

// Prediction used for scoring: the flattened prediction of a regressor, the
// last column of predict_proba for a classifier; with set_score, each branch
// then stores its metric as self.score.
void predict_for_task(rt::Scope& s, const py::object& self, const py::object& x, rt::Local& pred,
                      bool set_score) {
    if (rt::truth(s.g("is_regressor")(self.attr("estimator")))) {
        pred = self.attr("estimator").attr("predict")(x).attr("ravel")();
        if (set_score) self.attr("score") = s.g("mean_squared_error");
    } else if (rt::truth(s.g("is_classifier")(self.attr("estimator")))) {
        pred = self.attr("estimator").attr("predict_proba")(x)[py::make_tuple(rt::colon(), -1)];
        if (set_score) self.attr("score") = s.g("roc_auc_score");
    }
}

// Marks the run when fit leaves: closed after a normal return, aborted (after
// waiting for a draw under way) when it leaves by an exception, so that none
// of its workers draws after fit has left; then the plan lets go of its
// Python objects, which no collector could see through the workers.
class EndOnExit {
public:
    explicit EndOnExit(std::shared_ptr<FitRun> run)
        : run_(std::move(run)), unwinding_(std::uncaught_exceptions()) {}
    ~EndOnExit() {
        if (std::uncaught_exceptions() <= unwinding_) {
            run_->closed.store(true);
        } else {
            run_->aborted.store(true);
            DrawLock wait;
        }
        if (plan_) plan_->drop();
    }
    EndOnExit(const EndOnExit&) = delete;
    EndOnExit& operator=(const EndOnExit&) = delete;

    void drop_on_exit(std::shared_ptr<CopyPlan> plan) { plan_ = std::move(plan); }

private:
    std::shared_ptr<FitRun> run_;
    const int unwinding_;  // exceptions in flight when fit began
    std::shared_ptr<CopyPlan> plan_;
};

void append_fractions(rt::Scope& s, py::list& res_index, const py::object& alpha_step) {
    for (int step = 1; step <= kFractions; ++step) {
        res_index.append(s.g("np").attr("round")(py::int_(step) * alpha_step, 8));
    }
}

// One noise level, step by step: round_size noisy copies of x, each scored on
// its worst-served samples by ResilienceSingle.
py::object cal_robust_steps(rt::Scope& s, const py::list& pos, const FitRun& run, py::object i,
                            py::object round_size, py::object std_step, py::object change_col,
                            py::object x, py::object y, py::object estimator,
                            py::object feature_names, py::object alpha_step) {
    py::list res_list, res_index, test_tmp;
    rt::Local resi("resi");
    py::tuple perturbed = py::make_tuple(rt::colon(), pos);

    for (py::handle j : s.g("range")(round_size)) {
        stop_if_aborted(run);
        // The copy between seeding and drawing touches no generator, so it is
        // made before the draw lock is taken.
        py::object random = s.g("np").attr("random");
        py::object test_new = s.g("deepcopy")(x);
        // Of a Dask copy, lazy columns: np.std is Dask's reduction of them.
        py::object columns = test_new[perturbed];
        py::object k = py::int_(rt::length(change_col));
        py::object perturb_x;
        {
            DrawLock guard;
            stop_if_aborted(run);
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
        append_fractions(s, res_index, alpha_step);
        run.progress.update(1);
    }
    py::object p = resi.get().attr("p");
    return py::make_tuple(test_tmp, res_list, p, res_index);
}

// The same level through the fit's noise plan: each copy is written into the
// stacked array from the repetition's shared draw.
py::object cal_robust_planned(rt::Scope& s, CopyPlan& plan, const FitRun& run, int level,
                              py::object round_size, py::object y, py::object estimator,
                              py::object feature_names, py::object alpha_step) {
    py::list res_list, res_index, test_tmp;
    rt::Local resi("resi");

    for (py::handle j : s.g("range")(round_size)) {
        stop_if_aborted(run);
        const auto rep = j.cast<std::size_t>();
        py::object test_new = plan.copy(s, level, rep, run);
        test_tmp.append(test_new);
        resi = s.g("ResilienceSingle")("estimator"_a = estimator, "feature_names"_a = feature_names);
        res_list.attr("extend")(resi.get().attr("fit_for_robust")(test_new, y));
        append_fractions(s, res_index, alpha_step);
        plan.release(rep);
        run.progress.update(1);
    }
    py::object p = resi.get().attr("p");
    return py::make_tuple(test_tmp, res_list, p, res_index);
}

// The level index of a worker argument: a plain int from 0 to 4, else -1
// (LevelBook::claim refuses it).
int level_of(const py::object& i) {
    if (!rt::exact_type(i, &PyLong_Type)) return -1;
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(i.ptr(), &overflow);
    return overflow == 0 && v >= 0 && v < kLevels ? static_cast<int>(v) : -1;
}

void fit(rt::Scope& s, py::object self, py::object x, py::object y) {
    // Progress in copies of x scored: the base, each repetition's, then each
    // copy's share of the batch prediction.
    auto bar = progress_hook::open("Robustness.fit", "copies",
                                   [&] { return fit_units(self.attr("round_size")); });
    if (self.attr("feature_names").is_none()) self.attr("feature_names") = generated_names(s, x);

    rt::Local pred("pred");
    predict_for_task(s, self, x, pred, true);
    py::object score = self.attr("score");
    self.attr("base") = metric_of(score, y, pred.get());
    bar.update(1);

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
    run->progress = bar.counter();
    std::shared_ptr<CopyPlan> plan;
    record_route(gate(s, x, pos, self.attr("round_size"), self.attr("std_step"), plan));
    end_on_exit.drop_on_exit(plan);
    py::object worker = s.def(
        "cal_robust",
        {"i", "round_size", "std_step", "change_col", "x", "y", "estimator", "feature_names",
         "alpha_step"},
        rt::captures(pos),
        [run, plan](rt::Scope& w, const py::list& pos, py::object i, py::object round_size,
                    py::object std_step, py::object change_col, py::object wx, py::object wy,
                    py::object west, py::object names, py::object alpha_step) {
            const int level = level_of(i);
            if (plan &&
                plan->claim(level, {round_size, std_step, change_col, wx, wy, west, names, alpha_step},
                            *run)) {
                return cal_robust_planned(w, *plan, *run, level, round_size, wy, west, names,
                                          alpha_step);
            }
            return cal_robust_steps(w, pos, *run, i, round_size, std_step, change_col, wx, wy,
                                    west, names, alpha_step);
        });

    // The jobs are made lazily, reading the settings afresh for each level.
    rt::ModulePtr module = s.module();
    int next_level = 0;
    // The plan holds no object that refers back to the generator or the worker.
    py::object jobs = s.generator("genexpr", rt::captures(self, worker, x, y),
                                  [module, plan, next_level](const py::object& self, const py::object& worker,
                                                             const py::object& x, const py::object& y) mutable {
        if (next_level >= kLevels) return py::object();
        const int level = next_level++;
        py::object delayed = rt::lookup(*module, "delayed");
        py::object job = delayed(worker);
        LevelArgs args{self.attr("round_size"), self.attr("std_step"), self.attr("change_cols"),
                       x, y, self.attr("estimator"), self.attr("feature_names"),
                       self.attr("alpha_step")};
        if (plan) plan->plan_level(level, args);
        return py::object(job(py::int_(level), args.round_size, args.std_step, args.change_col,
                              args.x, args.y, args.estimator, args.feature_names,
                              args.alpha_step));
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

    // The plan's copies are already stacked, in this order.
    py::object test_new = plan ? plan->stacked_if_planned(test_new_lis) : py::object();
    if (!test_new) test_new = s.g("np").attr("concatenate")(test_new_lis, 0);

    rt::Local pred_new("pred_new");
    predict_for_task(s, self, test_new, pred_new, false);

    py::object m = y.attr("shape")[py::int_(0)];
    // A Dask prediction's graph, made a dict once for the slices of all copies.
    py::object tasks;
    if (dask_input::is_dask_array(pred_new.get())) tasks = py::dict(pred_new.get().attr("__dask_graph__")());
    for (int i = 0; i < kLevels; ++i) {
        for (py::handle j : s.g("range")(self.attr("round_size"))) {
            py::object b = py::int_(i) * self.attr("round_size") + j;
            py::object block = pred_new.get()[rt::slice(b * m, (b + py::int_(1)) * m)];
            if (tasks) block = dask_input::culled(block, tasks);
            py::object metric = metric_of(self.attr("score"), y, block);
            py::list row = rt::list(metric, noise_level(s, self.attr("std_step"), i));
            box_.append(row);
            bar.update(1);  // the copy's prediction is computed and scored
        }
    }

    py::list columns = rt::list("mse", "std");
    py::object frame = s.g("pd").attr("DataFrame");
    self.attr("res") = frame(s.g("np").attr("array")(box_), "columns"_a = columns);
    bar.finish();
}

}  // namespace

py::object fit_units(const py::object& round_size) {
    return py::int_(2 * kLevels) * round_size + py::int_(1);
}

py::object noise_level(rt::Scope& s, const py::object& std_step, int i) {
    return s.g("np").attr("round")(std_step * py::int_(i), 8);
}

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
