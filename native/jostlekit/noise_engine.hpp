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

#include "common/progress_hook.hpp"
#include "jostlekit/jostlekit.hpp"

namespace jostlekit {

// Seeding and drawing form one step across every worker of every fit in the
// process, so concurrent fits draw what each would draw alone.
std::mutex& draw_lock();

// Takes the draw lock with the GIL released and keeps it until destroyed;
// the thread cannot be cancelled while it holds the lock.
class DrawLock {
public:
    DrawLock();
    ~DrawLock() = default;
    DrawLock(const DrawLock&) = delete;
    DrawLock& operator=(const DrawLock&) = delete;

private:
    rt::NoCancel no_cancel_;
    std::unique_lock<std::mutex> guard_;
};

// Shared by a fit and its workers. A fit that leaves by an exception leaves
// its pool's threads running: `aborted` stops them at their next repetition,
// before they draw into another fit's noise. A fit that returned normally is
// `closed`: its workers, called again, take the plain steps.
struct FitRun {
    std::atomic<bool> aborted{false};
    std::atomic<bool> closed{false};
    progress_hook::Counter progress;  // the fit's bar, if progress is on
};

void stop_if_aborted(const FitRun& run);

// The values of columns `pos` of x as numpy holds x[:, pos] of an ndarray:
// a Dask array's computed, then indexed again in the same way, since the
// layout of the result decides the order of np.std's sums.
py::object perturbed_values(const py::object& x, const py::list& pos);

// Remembers numpy's, copy's and joblib's own functions at import, so that a
// fit can tell whether the module-level names still reach them.
void remember_originals();

// The worker arguments that fit hands level i: a worker called with exactly
// these objects (and only once per level) may use the plan.
struct LevelArgs {
    py::object round_size, std_step, change_col, x, y, estimator, feature_names, alpha_step;
};

// What fit shares with its workers when the noisy copies can be made from
// one draw per repetition: a plan for plain numeric ndarrays (NoisePlan) or
// for Dask arrays (DaskNoisePlan).
class CopyPlan {
public:
    virtual ~CopyPlan() = default;

    // A plan for this fit, or nullptr when the plain steps must run: names
    // rebound, x neither a plain numeric 2-D ndarray nor a Dask array,
    // settings of unusual types, or deviations and scales that numpy would
    // warn about or refuse. Never raises but for an interrupt.
    static std::shared_ptr<CopyPlan> make(rt::Scope& s, const py::object& x, const py::list& pos,
                                          const py::object& round_size,
                                          const py::object& std_step);

    // Records what fit hands the worker of level i.
    void plan_level(int level, LevelArgs args);

    // Claims level i for a worker called with `args`; false when the worker
    // must take the plain steps (other arguments, level claimed, fit over).
    bool claim(int level, const LevelArgs& args, const FitRun& run);

    // Copy (i, j): repetition j's noise at level i, drawn once for all levels.
    virtual py::object copy(rt::Scope& s, int level, std::size_t rep, const FitRun& run) = 0;

    // A level is done with repetition j: its draw is dropped once every level is.
    void release(std::size_t rep);

    // The stacked array, when `copies` are exactly the planned copies in order.
    virtual py::object stacked_if_planned(const py::list& copies) const;

protected:
    CopyPlan() = default;
    // The values of x's perturbed columns, n x k, as numpy computes them.
    virtual py::object perturbed_columns() const = 0;
    // Fills the scales from x's perturbed columns (n x k values);
    // false when numpy would warn about the deviations or refuse a scale.
    bool set_scales(const py::object& np, const py::object& columns);
    // Seeds with j and draws repetition j's noise under the draw lock, once.
    py::object draw(rt::Scope& s, std::size_t rep, const FitRun& run);
    // Draws repetition j + 1 now, when j's is drawn and no draw is under way.
    void draw_ahead(rt::Scope& s, std::size_t rep, const FitRun& run);
    // The draw itself, the generator seeded.
    virtual py::object draw_seeded(rt::Scope& s, std::size_t rep) = 0;

    py::object x_, round_size_, std_step_;
    py::list pos_;
    std::vector<std::size_t> columns_;         // pos as column indices
    std::vector<std::vector<double>> scale_;   // per level, per perturbed column
    std::vector<py::object> scale_arrays_;     // the same as float64 arrays
    std::size_t rows_ = 0, cols_ = 0, rounds_ = 0;
    LevelArgs planned_[5];
    bool offered_[5] = {false, false, false, false, false};
    bool claimed_[5] = {false, false, false, false, false};
    std::vector<py::object> draws_;            // repetition -> its draw
    bool drawing_ = false;                     // a worker of this fit draws now (read with the GIL)

    // Sets drawing_ while a worker draws.
    class Drawing {
    public:
        explicit Drawing(bool& flag) : flag_(flag) { flag_ = true; }
        ~Drawing() { flag_ = false; }
        Drawing(const Drawing&) = delete;
        Drawing& operator=(const Drawing&) = delete;

    private:
        bool& flag_;
    };
    std::vector<int> pending_;                 // repetition -> levels still to use it

    friend std::shared_ptr<CopyPlan> make_numpy_plan(const py::object&, const py::list&,
                                                     std::size_t);
    friend std::shared_ptr<CopyPlan> make_dask_plan(const py::object&, const py::list&, std::size_t);
    void init(const py::object& x, const py::list& pos, std::size_t rows, std::size_t cols,
              std::size_t rounds);
};

// The plans for an ndarray and for a Dask array, x checked to be one; null
// when x's type, layout or values leave the steps to run.
std::shared_ptr<CopyPlan> make_numpy_plan(const py::object& x, const py::list& pos,
                                          std::size_t rounds);
std::shared_ptr<CopyPlan> make_dask_plan(const py::object& x, const py::list& pos,
                                         std::size_t rounds);

}  // namespace jostlekit
