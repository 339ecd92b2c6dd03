// The noise engine behind Robustness.fit for plain numeric ndarrays: every
// noisy copy is written once, straight into the stacked array that the batch
// prediction reads, and each repetition's standard-normal draw serves all five
// levels, scaled per level. What the model, the evaluator and the caller see
// is what the step-by-step worker gives them, bit for bit; any input for which
// that cannot be promised gets no plan and takes those steps.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "jostlekit/jostlekit.hpp"

namespace jostlekit {

// Seeding and drawing form one step across every worker of every fit in the
// process, so concurrent fits draw what each would draw alone.
std::mutex& draw_lock();

// Takes the draw lock with the GIL released and keeps it until destroyed.
class DrawLock {
public:
    DrawLock();
    ~DrawLock() = default;
    DrawLock(const DrawLock&) = delete;
    DrawLock& operator=(const DrawLock&) = delete;

private:
    std::unique_lock<std::mutex> guard_;
};

// Shared by a fit and its workers. A fit that leaves by an exception leaves
// its pool's threads running: `aborted` stops them at their next repetition,
// before they draw into another fit's noise. A fit that returned normally is
// `closed`: its workers, called again, take the plain steps.
struct FitRun {
    std::atomic<bool> aborted{false};
    std::atomic<bool> closed{false};
};

void stop_if_aborted(const FitRun& run);

// Remembers numpy's, copy's and joblib's own functions at import, so that a
// fit can tell whether the module-level names still reach them.
void remember_originals();

// The worker arguments that fit hands level i: a worker called with exactly
// these objects (and only once per level) may use the plan.
struct LevelArgs {
    py::object round_size, std_step, change_col, x, y, estimator, feature_names, alpha_step;
};

class NoisePlan {
public:
    // A plan for this fit, or nullptr when the plain steps must run: names
    // rebound, x not a plain numeric 2-D ndarray, settings of unusual types,
    // or deviations and scales that numpy would warn about.
    static std::shared_ptr<NoisePlan> make(rt::Scope& s, const py::object& x,
                                           const py::list& pos, const py::object& round_size,
                                           const py::object& std_step);

    // Records what fit hands the worker of level i.
    void plan_level(int level, LevelArgs args);

    // Claims level i for a worker called with `args`; false when the worker
    // must take the plain steps (other arguments, level claimed, fit over).
    bool claim(int level, const LevelArgs& args, const FitRun& run);

    // Repetition j of level i: draws (or reuses) repetition j's noise and
    // writes copy (i, j) into the stacked array; returns that copy.
    py::object copy(rt::Scope& s, int level, std::size_t rep, const FitRun& run);

    // A level is done with repetition j: its draw is dropped once every level is.
    void release(std::size_t rep);

    // The stacked array, when `copies` are exactly the planned copies in order.
    py::object stacked_if_planned(const py::list& copies) const;

    std::size_t rounds() const { return rounds_; }

private:
    NoisePlan() = default;
    static std::shared_ptr<NoisePlan> make_checked(rt::Scope& s, const py::object& x,
                                                   const py::list& pos,
                                                   const py::object& round_size,
                                                   const py::object& std_step);
    py::object draw(rt::Scope& s, std::size_t rep, const FitRun& run);
    void ensure_stacked(rt::Scope& s);
    void perturb_numpy(const py::object& copy, const py::object& noise) const;

    py::object x_, round_size_, std_step_;
    py::list pos_;
    std::vector<std::size_t> columns_;       // pos as column indices
    std::vector<std::vector<double>> scale_; // per level, per perturbed column
    py::object dtype_;
    char kernel_ = 0;                        // 'd', 'f' for a native loop, 0 for numpy's
    std::size_t rows_ = 0, cols_ = 0, rounds_ = 0;
    LevelArgs planned_[5];
    bool offered_[5] = {false, false, false, false, false};
    bool claimed_[5] = {false, false, false, false, false};

    py::object stacked_;
    std::vector<py::object> copies_;         // 5R views, made with the GIL held
    std::vector<py::object> draws_;          // repetition -> standard-normal draw
    std::vector<int> pending_;               // repetition -> levels still to use it
};

}  // namespace jostlekit
