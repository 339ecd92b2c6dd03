// noise_robustness on Dask input: what the caller's driver and the tasks on
// the workers share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inspection/scoring.hpp"
#include "common/progress_hook.hpp"
#include "runtime/buffer.hpp"
#include "runtime/runtime.hpp"

namespace inspection {

// a itself where it is C-ordered and aligned, else an aligned C-ordered copy:
// arrays that reach a worker through Dask's serialization may sit at any
// address, and the native loops read their items aligned.
inline py::object aligned(const py::object& a) {
    return py::module_::import("numpy").attr("require")(a, py::none(), py::make_tuple("C", "A"));
}

// v as a new one-dimensional numpy array of `dtype`.
template <class T>
py::object array_of(rt::Scope& s, const std::vector<T>& v, const char* dtype) {
    py::object out = s.g("np").attr("empty")(v.size(), py::arg("dtype") = dtype);
    if (!v.empty()) {
        rt::BufferView view(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
        std::copy(v.begin(), v.end(), view.data<T>());
    }
    return out;
}

// One model as the tasks call it: what models.cpp made of it on the caller
// (its scorers' kinds and response methods, the loss that ranks its samples),
// rebuilt on the worker as the Model the numpy path reads responses with.
struct DaskModel {
    py::object est, name, names_in, classes;  // names_in, classes: None when absent
    bool classifier = false;
    std::vector<std::pair<int, std::string>> uses;  // per scorer: its Kind and response method
    int loss = 0;
    std::string loss_method;
    static DaskModel of(const Model& m);
    Model model() const;
    py::object to_python() const;
    static DaskModel from(const py::object& t);
};

// What every block task of one pass needs; travels as a tuple.
struct DaskJob {
    py::object seed;
    std::size_t repeat = 0, n = 0;
    bool clean = false;  // the data itself, no noise (the baseline)
    bool classifier = false;
    // noise_sensitivity: one copy per perturbed column, that column alone
    // noisy, with scale[0][q] and the noise of the feature streams.
    bool per_feature = false;
    std::vector<std::size_t> cols;             // perturbed columns
    std::vector<std::vector<double>> scale;    // per level, per perturbed column
    std::vector<DaskModel> models;
    // Per level, the repeat whose draw it scales (levels of several repeats
    // share a pass); empty: every level's is `repeat`.
    std::vector<std::size_t> repeats;

    std::size_t repeat_of(std::size_t level) const { return repeats.empty() ? repeat : repeats[level]; }
    std::size_t levels() const { return clean ? 1 : per_feature ? cols.size() : scale.size(); }
    std::size_t copies() const { return levels() * models.size(); }
    bool auc() const;  // a scorer is roc_auc: the states keep each copy's score keys
    py::object to_python() const;
    static DaskJob from(const py::object& job);
};

// A block's state, kept on its worker while its pass is selected and summed:
// keys (copies x rows, uint64), y (rows), p, hit, ll (copies x rows, float64)
// and w (rows); for roc_auc the positive class's score keys sk (copies x
// rows, uint64) and pos (copies x rows, uint8, 1 for classes_[1]); the unused
// ones None. A regressor's keys are not kept (None): CopyKeys makes them
// again from y and p, the same squared errors, so that a level's state holds
// 8 bytes a row instead of 16.
// A block's candidates (dask_brackets.cpp) are a state of many sets of their
// own rows: every column flat, y and w too, set c's rows offsets[c] to
// offsets[c + 1], at their global positions; offsets and at are None in a
// block's state.
struct BlockState {
    py::object keys, y, p, hit, ll, w, sk, pos, offsets, at;
    static BlockState empty(rt::Scope& s, const DaskJob& job, std::size_t rows);
    static BlockState from(const py::object& state);
    // The bytes a state keeps per row and copy.
    static std::size_t row_bytes(const DaskJob& job);
    py::object tuple() const;
};

// A block state's loss keys, copy (or set) by copy: the kept ones read in
// place, or a regressor's made again from y and p into one buffer of the
// copy's rows, so that no array of every copy's keys is written (and its
// pages faulted in) by each task that reads them. No method needs the GIL.
class CopyKeys {
public:
    explicit CopyKeys(const BlockState& st);
    std::size_t copies() const { return copies_; }
    std::size_t rows(std::size_t c) const { return offsets_ ? at(c + 1) - at(c) : rows_; }
    // Copy c's first row in p, hit, ll and the keys; in y and w.
    std::size_t begin(std::size_t c) const { return offsets_ ? at(c) : c * rows_; }
    std::size_t shared_begin(std::size_t c) const { return offsets_ ? at(c) : 0; }
    // Copy c's rows' global positions, or null where they are the block's
    // start plus their index.
    const std::int64_t* positions(std::size_t c) const;
    const std::uint64_t* of(std::size_t c);

private:
    std::size_t at(std::size_t c) const { return static_cast<std::size_t>(offsets_->data<std::int64_t>()[c]); }
    std::unique_ptr<rt::BufferView> kept_, y_, p_, offsets_, positions_;
    std::size_t copies_ = 0, rows_ = 0, made_for_ = static_cast<std::size_t>(-1);
    std::vector<std::uint64_t> made_;
};

// Block `x` (rows from global position `at`)'s state for `job`: its noisy
// copies, each model's responses to them and their loss keys.
BlockState block_state_of(rt::Scope& s, py::object x, const py::object& y, const py::object& w, std::size_t at,
                          const DaskJob& job);

// A block's y and the job's models, read and checked by the numpy path's
// code (models.cpp): the block's plan, whose y is the block's.
Plan block_plan(rt::Scope& s, const DaskJob& job, const py::object& y);
// Model m's responses to one copy, read and checked by the numpy path's code
// (responses.cpp), into row c of the state: the predictions or the hits and
// log losses, and the keys of the loss that ranks the samples.
void model_rows(rt::Scope& s, const Plan& plan, std::size_t m, const py::object& copy, std::size_t c,
                const BlockState& st);
// A block's sample weights (None stays None) checked as the numpy path checks
// them (scikit-learn's _check_sample_weight against the block of X), as float64.
py::object block_weights(rt::Scope& s, const py::object& w, const py::object& x);

// The blocks of one call, and the copies' fields: for each copy (level x
// model) and each count in `counts` the fields of that many worst-served
// samples, then of all samples: an array (copies, counts + 1, kFields).
struct DaskBlocks {
    py::list x, y, w;  // Delayed per row block (w: None without weights)
    std::vector<std::size_t> starts;
};
// Each block's state counts 1 on `done` once computed.
py::object copy_fields(rt::Scope& s, const DaskBlocks& blocks, const DaskJob& job,
                       const std::vector<std::size_t>& counts, const progress_hook::Counter& done = {});
// copy_fields in two steps: the blocks' states, persisted (on a distributed
// client, submitted and computed while the caller goes on), then their fields.
py::list block_states(rt::Scope& s, const DaskBlocks& blocks, const DaskJob& job);
// Dask's scheduler is a distributed client (persist returns at once).
bool on_distributed_client();
py::object state_fields(rt::Scope& s, const DaskBlocks& blocks, const py::list& states, const DaskJob& job,
                        const std::vector<std::size_t>& counts, const progress_hook::Counter& done);
// Task `task` of this module, delayed (pure).
py::object dask_task(rt::Scope& s, const char* task);
// The parts merged by `task`, eight at a time, on the workers.
py::object merge_tree(rt::Scope& s, py::list parts, const char* task);
// dask.compute of every lazy value; on a distributed client ahead of other
// work submitted before it.
py::tuple compute_all(const py::list& lazy);
// Counts each block's state on `done` as it is computed: on a distributed
// client as its future completes; other schedulers computed them in persist.
void count_states(const py::list& states, const progress_hook::Counter& done);
// The key of rank need[c * F + f] (the need-th largest; above every key for
// 0) among the states' keys of copy c: (C, F) uint64.
py::object rank_keys(rt::Scope& s, const py::list& states, const std::vector<std::size_t>& starts, std::size_t C,
                     std::size_t F, const std::vector<std::int64_t>& need);
// The merged fields of each set's need[i] worst-served samples (ties by
// position; none for 0), then of all its samples: (sets, 2, kFields).
py::object chosen_fields(rt::Scope& s, const py::list& states, const std::vector<std::size_t>& starts,
                         std::size_t sets, const std::vector<std::int64_t>& need);

enum class DKind { r2, mse, mae, accuracy, log_loss, roc_auc };

struct Models {
    py::list names, scorer_names;
    std::vector<DaskModel> models;
    std::vector<std::vector<DKind>> kinds;  // per model, per scorer
    bool classifier = false;
};

// X, y and the weights in matching row blocks, and what is known of X.
struct Blocks {
    py::object X;                    // a Dask array of whole-row blocks
    py::list x, y, w;                // Delayed per block (w: None per block without weights)
    std::vector<std::size_t> starts;
    std::size_t n = 0, cols = 0;
    py::object names;                // X's column names, or None
};

[[noreturn]] void refuse(const std::string& msg);
// The models and their scorers, named and built as on numpy input
// (models.cpp), each scorer one that merges from the blocks' sums, or refused.
Models models_of(rt::Scope& s, const py::object& estimator, const py::object& scoring, const char* caller);
// y checked against the models before any task runs, where it is in memory.
void check_target(rt::Scope& s, const Models& md, const py::object& y, const char* caller);
// Checks X, y and the weights (before any task runs) and splits them in X's row blocks.
Blocks blocks_of(rt::Scope& s, const py::object& X, const py::object& y, const py::object& w, bool regression);
std::vector<std::size_t> feature_positions(rt::Scope& s, const py::object& features, const py::list& shown);
py::list shown_names(const Blocks& b, const Models& m);
std::vector<double> deviations(rt::Scope& s, const Blocks& b, const std::vector<std::size_t>& pos);
// A score from a subset's merged fields (NaN when undefined).
double score_of(DKind kind, const double* fields);

// fields with each copy's and subset's area under the ROC curve (kAuc) from
// the states' score keys, the subsets chosen by thresholds and takes (per
// block) as the fields' sums chose them (dask_roc_auc.cpp).
py::object with_auc(rt::Scope& s, const py::list& states, const py::object& thresholds,
                    const std::vector<py::object>& takes, const std::vector<std::size_t>& counts, std::size_t n,
                    const py::object& fields);
py::object make_dask_auc_tasks(const rt::Module& m);
py::object make_dask_bracket_tasks(const rt::Module& m);

// The module's task functions, as a list to bind by their names.
py::object make_dask_tasks(const rt::Module& m);
py::object make_dask_merges(const rt::Module& m);

// noise_robustness for a Dask X (array or DataFrame), or a numpy X with Dask y.
// What the Dask path does not take yet (labels are needed, Gaussian noise
// only, every row), refused before any task runs.
void refuse_on_dask(rt::Scope& s, const py::object& y, const py::object& noise_kind, const py::object& max_samples,
                    const char* caller);

py::object dask_noise_robustness(rt::Scope& s, const py::object& estimator, const py::object& X,
                                 const py::object& y, const py::object& features,
                                 const std::vector<double>& levels, std::size_t repeats, const py::object& scoring,
                                 const std::vector<double>& fractions, const py::object& sample_loss,
                                 const py::object& random_state, const py::object& sample_weight);

// noise_sensitivity for a Dask X (array or DataFrame).
py::object dask_noise_sensitivity(rt::Scope& s, const py::object& estimator, const py::object& X,
                                  const py::object& y, const py::object& features, double level, std::size_t repeats,
                                  const py::object& scoring, const py::object& random_state,
                                  const py::object& sample_weight);

}  // namespace inspection
