// What noise_robustness and noise_sensitivity share: the inputs as the
// models need them, the scorers, the noise streams and the scoring of one
// noisy copy by one model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "common/progress_hook.hpp"
#include "compute/normal_stream.hpp"
#include "inspection/inputs.hpp"
#include "inspection/inspection.hpp"
#include "runtime/buffer.hpp"

namespace inspection {

// Rows per noise stream: block b of repeat r draws from
// SeedSequence(seed, spawn_key=(r, b)).
constexpr std::size_t kBlockRows = 65536;
// Rows of one feature's noise drawn at a time (a divisor of kBlockRows).
constexpr std::size_t kScratchRows = 4096;
// Rows written between two takes of the GIL (and signal checks) where a
// pass needs nothing of Python's: few takes, for threads that wait on one
// another's GIL.
constexpr std::size_t kUnlockedRows = 16 * kBlockRows;
static_assert(kBlockRows % kScratchRows == 0, "scratch rows never straddle two blocks");


// proba_shift: the mean total-variation distance of the probabilities from
// the clean ones (y=None), negated as scikit-learn's losses are.
enum class Kind { r2, mse, mae, accuracy, roc_auc, log_loss, proba_shift, score_func, callable, est_score };

struct ScorerUse {
    Kind kind;
    py::object scorer;      // the scikit-learn scorer or the callable
    std::string response;   // the response method it reads (native and score_func)
};

// How the worst-served samples are ranked without a sample_loss of the
// caller's: by a loss on a response the scorers read anyway.
enum class Loss { squared, log_loss, margin, zero_one, proba_shift };

// A float64 array's values read in place, the array kept alive with them.
struct Doubles {
    py::object array = py::none();
    const double* values = nullptr;
    std::size_t n = 0;
    const double* data() const { return values; }
    std::size_t size() const { return n; }
    bool empty() const { return n == 0; }
};

// One model with what it needs of every copy.
struct Model {
    py::object est, name, names_in;
    bool classifier = false;
    py::object classes;                 // classes_, as an ndarray
    py::object labels;                  // a pandas Index: classes_, then y's labels outside them
    std::vector<std::int64_t> y_codes;  // y as positions in labels
    std::vector<std::uint8_t> y_pos;    // binary: y is classes_[1], the positive class
    // Without y: the model's own clean prediction stands for it (as an
    // ndarray, and a regressor's as doubles), with its clean probabilities.
    py::object y_clean = py::none();
    Doubles clean_num;                  // a regressor's, read in place (y_clean itself where it is float64)
    std::vector<double> clean_proba;
    std::vector<ScorerUse> scorers;     // one per scorer name
    std::string loss_method;            // the response the per-sample loss reads
    Loss loss = Loss::squared;
    bool assume_finite = false;         // its responses to the copies skip scikit-learn's finiteness check
    // The flip levels: the response whose label (a regressor's value) they
    // follow, and that label (value) on the clean X.
    std::string flip_method;
    std::vector<std::int64_t> flip_labels;
    Doubles flip_values;
};

// Everything fixed before the first copy.
struct Plan {
    Inputs in;
    std::vector<Model> models;
    py::list scorer_names;
    py::object y;                 // as an ndarray (without y, the first model's clean prediction)
    bool unlabeled = false;       // y=None: the scores are agreement with the clean prediction
    Doubles y_num;                // regression target, read in place (y itself where it is float64)
    py::object w;                 // sample_weight as a float64 array, or None
    std::vector<double> w_vals;
    py::object sample_loss;       // None or a callable
    bool ranks_worst = true;      // worst-served samples are ranked (noise_robustness)
    py::object seed;              // Python int
    std::size_t k = 0;            // perturbed features
    bool counts_flips = false;    // each copy's outcome is read for the flip levels (noise_robustness)
    double flip_rtol = 0.1;       // a regressor's prediction changed: beyond flip_rtol * |clean|
    std::size_t flip_half = 0;    // ceil(repeats / 2): the changed repeats that make a flip
    unsigned flip_bits = 8;       // bits of a sample's count
};

// Checks X, y, features and sample_weight and fills plan.in and plan.y*.
void prepare(rt::Scope& s, Plan& plan, const py::object& estimator, const py::object& X,
             const py::object& y, const py::object& features, const py::object& sample_weight,
             const py::object& scoring, const py::object& sample_loss, const char* caller);

// Lets the models that hold no other estimator take the noisy copies under
// scikit-learn's assume_finite, when the copies cannot hold NaN or inf: X an
// array that passes scikit-learn's finiteness check, every perturbed feature
// Gaussian, and max|x| + 40 * level * max(sd) below its dtype's largest
// value (a standard normal draw is below 14 in magnitude, so no sum
// overflows). top_level is the largest noise level.
void allow_finite_copies(rt::Scope& s, Plan& plan, double top_level);

// The seed actually used for random_state.
py::object seed_of(rt::Scope& s, const py::object& random_state);

// The sorted positions of the rows of X that max_samples keeps (None: every
// row), from their own stream of seed; rows_of(data, rows) takes them.
py::object sampled_rows(rt::Scope& s, const py::object& max_samples, const py::object& X, const py::object& seed,
                        const char* caller);
py::object rows_of(rt::Scope& s, const py::object& data, const py::object& rows);

// Repeat r's standard normal draw, n x k, block by block, written into
// `into` (a C-ordered float64 array of that shape) unless it is None.
py::object draw(rt::Scope& s, const Plan& plan, std::size_t r, const py::object& into);

// The tables for drawing numpy's standard normal numbers natively, or null
// where numpy's own draws must serve (read and checked on first use).
const compute::NormalTables* native_normals(rt::Scope& s);
// A PCG64 bit generator's state, to be stepped natively.
compute::Pcg64 pcg64_of(const py::object& bit_generator);

// The stream of block b of repeat r, SeedSequence(seed, spawn_key=(r, b)):
// numpy's standard normal numbers, stepped natively where native_normals
// serves, else drawn by numpy's Generator. The one place that chooses.
class BlockStream {
public:
    BlockStream(rt::Scope& s, const Plan& plan, std::size_t r, std::size_t b);
    // The same stream of a seed (a Python int), where no Plan is at hand.
    BlockStream(rt::Scope& s, const py::object& seed, std::size_t r, std::size_t b);
    // The stream's next n values into items [offset, offset + n) of `array`
    // (a C-contiguous float64 array).
    void fill(const py::object& array, std::size_t offset, std::size_t n);
    // Native streams only: the next n values into out, with or without the
    // GIL (nothing of Python's is touched).
    bool native() const { return tables_ != nullptr; }
    void fill_native(double* out, std::size_t n) { compute::fill_normal(native_, *tables_, out, n); }

private:
    const compute::NormalTables* tables_;
    compute::Pcg64 native_{};
    py::object numpy_;
};

// Repeat r's block streams for perturbing one feature at a time: block b's
// stream gives its rows' noise feature by feature, (k, rows) values in
// order, so that the next values of every block are the noise of the next
// perturbed feature.
using FeatureStreams = std::vector<BlockStream>;
FeatureStreams feature_streams(rt::Scope& s, const Plan& plan, std::size_t r);
// Reads past the noise of the first `features` perturbed features in every
// block's stream, through scratch (a float64 array).
void skip_features(rt::Scope& s, const Plan& plan, FeatureStreams& streams, std::size_t features,
                   const py::object& scratch);

// How many groups each repeat's K items (its features, or its noise levels)
// are split into, so that the tasks (repeat, group), after `lead` tasks of
// one item's size, keep n_jobs threads evenly busy; group j holds the items
// [first, last) of group_items(K, groups, j).
std::size_t repeat_groups(rt::Scope& s, std::size_t R, std::size_t K, const py::object& n_jobs, std::size_t lead = 0);
// The threads that n_jobs asks for, at most the machine's cores.
std::size_t threads_for(rt::Scope& s, const py::object& n_jobs);
std::pair<std::size_t, std::size_t> group_items(std::size_t K, std::size_t groups, std::size_t j);

// A noisy copy of repeat r: base's perturbed columns plus scale[p] * z[:, p],
// as the models receive it (an ndarray, or a DataFrame like X). With z None,
// each block of z is drawn again from its stream while the copy is written,
// so that no full draw is kept.
// `into`, when not None, is an array of base's shape and type to write.
py::object noisy_copy(rt::Scope& s, const Plan& plan, const py::object& z, const std::vector<double>& scale,
                      std::size_t r, const py::object& into);

// task(r) for r < R on joblib's threads (n_jobs of them), the bar advanced
// as each ends: by the count it returns, or by one.
void run_repeats(rt::Scope& s, const py::object& task, std::size_t R, const py::object& n_jobs,
                 progress_hook::Bar& bar);

// An input of the model's own: a read-only view of an array, or a copy of a
// frame whose columns no write through it can reach (a shallow copy where
// pandas copies on write). No model's writes reach X, another model or a
// later copy.
py::object own_input(rt::Scope& s, const Plan& plan, const py::object& copy);
// A copy of a frame that writes into it cannot reach frame's data.
py::object frame_copy(rt::Scope& s, const py::object& frame);

// What a model with these feature names (or None) receives for a frame's
// copy: the frame, its columns in the model's order, or an array.
py::object frame_input(rt::Scope& s, const py::object& names_in, const py::object& frame);
// What model m receives for a copy (X's frame, its columns, or an array).
py::object model_input(rt::Scope& s, const Model& m, const Plan& plan, const py::object& copy);

}  // namespace inspection

namespace inspection {
// scikit-learn's validation of the parameters in `params`, for `caller`.
void check_parameters(rt::Scope& s, const char* caller, const py::dict& params);
// A non-empty sequence of finite floats in [lo, hi] ((lo, hi] when lo_open).
std::vector<double> sequence_parameter(rt::Scope& s, const py::object& v, const char* name, const char* caller,
                                       double lo, bool lo_open, double hi);
}  // namespace inspection

namespace inspection {
// A working copy of X for perturbing one feature at a time.
py::object working_copy(rt::Scope& s, const Plan& plan);
// Writes perturbed feature q of the working copy as its values plus scale
// times the next values of each block's stream, read through scratch (a
// float64 array of min(n, kScratchRows) items), and puts the clean values
// of perturbed feature `restore` back (none when negative), in one pass over
// the rows; restore_feature puts feature q's clean values back alone.
void perturb_feature(rt::Scope& s, const Plan& plan, const py::object& work, std::size_t q,
                     FeatureStreams& streams, const py::object& scratch, double scale, std::ptrdiff_t restore);
void restore_feature(rt::Scope& s, const Plan& plan, const py::object& work, std::size_t q);
}  // namespace inspection
