// The noise engine behind Robustness.fit for plain numeric ndarrays and Dask
// arrays: every noisy copy is written once, and each repetition's
// standard-normal draw serves all five levels, scaled per level.
//
// What the fast path promises: a caller cannot tell it from the step-by-step
// worker. The model, the evaluator and the caller get the same copies (values,
// element type, layout, flags), the same calls on the module-level names, the
// same warnings and errors, and numpy's global generator is where the steps
// leave it whenever a copy reaches the evaluator and when fit leaves, on
// every path. One check, `gate`, decides whether a fit may use a plan and
// says why not; a worker then uses the plan only when it is called with the
// arguments fit handed it, and a copy whose input changed under it, or whose
// sums numpy would report on, is made by numpy's own operations.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/progress_hook.hpp"
#include "jostlekit/jostlekit.hpp"

namespace jostlekit {

// Seeding and drawing form one step across every worker of every fit in the
// process, so concurrent fits draw what each would draw alone.
std::mutex& draw_lock();

// Takes a lock with the GIL released and keeps it until destroyed; the thread
// cannot be cancelled while it holds the lock.
class HeldLock {
public:
    explicit HeldLock(std::mutex& lock);
    ~HeldLock() = default;
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    rt::NoCancel no_cancel_;
    std::unique_lock<std::mutex> guard_;
};

// The draw lock, held.
class DrawLock : public HeldLock {
public:
    DrawLock() : HeldLock(draw_lock()) {}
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
// The same once the fit has returned too: a plan's objects are gone then.
void stop_if_ended(const FitRun& run);

// Remembers numpy's, copy's and joblib's own functions at import, so that a
// fit can tell whether the module-level names still reach them.
void remember_originals();

// Why a fit takes the plain steps, or `planned` when it may use a plan.
enum class Route {
    planned,
    not_initialised,      // the module's originals were never remembered
    rebound_name,         // np, deepcopy, Parallel, delayed or numpy's functions rebound
    setting_type,         // round_size not an integer, std_step not a real number
    no_repetition,        // round_size below 1
    no_column,            // change_cols empty
    not_an_array,         // x neither exactly an ndarray nor a Dask array
    not_two_dimensional,
    element_type,         // not boolean, integer, floating or complex
    byte_order,           // not the machine's
    layout,               // strides whose copies numpy lays out otherwise
    empty,                // no row or no column
    column_position,      // a position that is not a column index of x
    repeated_column,      // a column perturbed twice, for a Dask array
    unknown_chunks,       // a Dask array of unknown size
    deviation,            // numpy would warn about a deviation or refuse a scale
    too_large,            // the copies cannot be allocated
    error,                // checking x or the settings raised
};

const char* route_name(Route route);
// Keeps the route of the last fit where the tests read it.
void record_route(Route route);

// The worker arguments that fit hands level i: a worker called with exactly
// these objects (and only once per level) may use the plan.
struct LevelArgs {
    py::object round_size, std_step, change_col, x, y, estimator, feature_names, alpha_step;
};

// Which worker may use the plan: what fit hands each level, and the levels
// claimed.
class LevelBook {
public:
    void plan(int level, LevelArgs args);
    // True, once per level, for a worker called with what fit handed it;
    // `fixed` holds the settings the plan was made for.
    bool claim(int level, const LevelArgs& args, const LevelArgs& fixed, std::size_t columns);
    void drop();

private:
    LevelArgs planned_[kLevels];
    bool offered_[kLevels] = {};
    bool claimed_[kLevels] = {};
};

// Each repetition's draw, made once in a private generator seeded with j, and
// the state that generator is left in, which is where np.random.seed(j) and
// the draw leave numpy's global one. Kept until every level has used them.
class DrawCache {
public:
    // The draw itself, from a generator just seeded.
    using Draw = std::function<py::object(const py::object& generator)>;

    void init(std::size_t rounds, Draw draw);
    // Repetition j's draw; then j + 1's, when no worker of this fit draws now.
    py::object get(std::size_t rep, const FitRun& run);
    // Puts numpy's global generator where the steps leave it for repetition j.
    void place_global(std::size_t rep, const FitRun& run);
    // A level is done with repetition j: its draw is dropped once every level is.
    void release(std::size_t rep);
    void drop();

private:
    void make(std::size_t rep, const FitRun& run);

    Draw draw_;
    std::mutex making_;                 // held while a draw is made
    std::vector<py::object> draws_;     // repetition -> its draw
    std::vector<py::object> states_;    // repetition -> the generator state after it
    std::vector<int> levels_left_;      // repetition -> levels still to use it
    int drawing_ = 0;                   // workers of this fit drawing now (read with the GIL)
};

// What fit shares with its workers when the noisy copies can be made from
// one draw per repetition; made by `gate`.
class CopyPlan {
public:
    virtual ~CopyPlan() = default;

    // Records what fit hands the worker of level i.
    void plan_level(int level, LevelArgs args) { levels_.plan(level, std::move(args)); }
    // Claims level i for a worker called with `args`; false when the worker
    // must take the plain steps (other arguments, level claimed, fit over).
    bool claim(int level, const LevelArgs& args, const FitRun& run);
    // Copy (i, j): repetition j's noise at level i, numpy's global generator
    // placed as the steps leave it.
    virtual py::object copy(rt::Scope& s, int level, std::size_t rep, const FitRun& run) = 0;
    // A level is done with repetition j.
    void release(std::size_t rep) { draws_.release(rep); }
    // The stacked array, when `copies` are exactly the planned copies in order.
    virtual py::object stacked_if_planned(const py::list& copies) const;
    // Lets go of every Python object, when fit leaves.
    virtual void drop();

    // What every plan is made from.
    struct Input {
        py::object x, round_size, std_step;
        py::list pos;
        std::size_t rows = 0, cols = 0, rounds = 0;
        std::vector<std::size_t> columns;  // pos as column indices
    };

protected:
    explicit CopyPlan(Input input) : in_(std::move(input)) {}
    friend Route gate(rt::Scope&, const py::object&, const py::list&, const py::object&,
                      const py::object&, std::shared_ptr<CopyPlan>&);
    // The values of x's perturbed columns, n x k, as the steps index them.
    virtual py::object perturbed_columns() const = 0;
    // np.std(columns, 0) of those columns as the steps compute it: numpy's
    // for an ndarray; for a Dask array Dask's own reduction, computed once.
    virtual py::object deviations(const py::object& np, const py::object& columns) const;
    // Allocates what the copies need; false when it cannot be.
    virtual bool allocate(rt::Scope& s) = 0;
    // Fills the scales from x's perturbed columns (n x k values, lazy for a
    // Dask array); false when numpy would warn about the deviations or refuse
    // a scale.
    bool set_scales(const py::object& np, const py::object& columns);
    Input in_;
    std::vector<std::vector<double>> scale_;   // per level, per perturbed column
    std::vector<py::object> scale_arrays_;     // the same as float64 arrays
    LevelBook levels_;
    DrawCache draws_;
};

// The check: a plan for this fit in `plan` and Route::planned, or the reason
// the steps must run. Never raises but for an interrupt.
Route gate(rt::Scope& s, const py::object& x, const py::list& pos, const py::object& round_size,
           const py::object& std_step, std::shared_ptr<CopyPlan>& plan);

// The backends' checks and plans, x known to be of their type.
Route make_numpy_plan(CopyPlan::Input in, std::shared_ptr<CopyPlan>& plan);
Route make_dask_plan(CopyPlan::Input in, std::shared_ptr<CopyPlan>& plan);

// Column positions as indices below cols; false for any other value.
bool column_indices(const py::list& pos, std::size_t cols, std::vector<std::size_t>& out);

}  // namespace jostlekit
