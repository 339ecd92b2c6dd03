// noise_robustness on Dask input: what the caller's driver and the tasks on
// the workers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/progress_hook.hpp"
#include "runtime/runtime.hpp"

namespace inspection {

// a itself where it is C-ordered and aligned, else an aligned C-ordered copy:
// arrays that reach a worker through Dask's serialization may sit at any
// address, and the native loops read their items aligned.
inline py::object aligned(const py::object& a) {
    return py::module_::import("numpy").attr("require")(a, py::none(), "CA");
}

// One model as the tasks call it.
struct DaskModel {
    py::object est, names_in, classes;  // names_in, classes: None when absent
    bool classifier = false, need_predict = false, need_proba = false;
};

// What every block task of one repeat needs; travels as a tuple.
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

    std::size_t levels() const { return clean ? 1 : per_feature ? cols.size() : scale.size(); }
    std::size_t copies() const { return levels() * models.size(); }
    py::object to_python() const;
    static DaskJob from(const py::object& job);
};

// A block's target: float64 values (regression) or codes in classes_.
struct BlockTarget {
    std::size_t rows = 0;
    std::vector<double> y;
    std::vector<std::int64_t> codes;
    std::vector<std::uint8_t> positive;  // binary: code == 1
};

// A block's state, kept on its worker while a repeat is selected and summed:
// keys (copies x rows, uint64), y (rows), p, hit, ll (copies x rows, float64)
// and w (rows), the unused ones None.
struct BlockState {
    py::object keys, y, p, hit, ll, w;
    static BlockState empty(rt::Scope& s, const DaskJob& job, std::size_t rows);
    static BlockState from(const py::object& state);
    py::object tuple() const;
};

BlockTarget block_target(rt::Scope& s, const DaskJob& job, const py::object& y);
// A response as rows float64 values; a regressor's must be one per row.
std::vector<double> float_values(rt::Scope& s, const py::object& v, std::size_t rows, const char* what);
// Labels as positions in classes (sorted), -1 for a label not among them.
std::vector<std::int64_t> class_codes(rt::Scope& s, const py::object& classes, const py::object& labels);
// The probability of each row's true class (0 for a label not among classes).
std::vector<double> true_class_probability(rt::Scope& s, const DaskModel& m, const py::object& proba,
                                           const BlockTarget& t);
py::object as_array(rt::Scope& s, const std::vector<double>& v);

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

enum class DKind { r2, mse, mae, accuracy, log_loss };

struct Models {
    py::list names;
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
// A scorer that merges from the blocks' sums, or refused.
DKind kind_of(const py::object& scorer, const py::object& est, bool classifier);
// The scorers' names and the values given for them, as the numpy path reads scoring.
void scorer_list(const py::object& scoring, py::list& names, std::vector<py::object>& given);
Models models_of(rt::Scope& s, const py::object& estimator, const std::vector<py::object>& scorers);
// Checks X, y and the weights (before any task runs) and splits them in X's row blocks.
Blocks blocks_of(rt::Scope& s, const py::object& X, const py::object& y, const py::object& w, bool regression);
std::vector<std::size_t> feature_positions(rt::Scope& s, const py::object& features, const py::list& shown);
py::list shown_names(const Blocks& b, const Models& m);
std::vector<double> deviations(rt::Scope& s, const Blocks& b, const std::vector<std::size_t>& pos);
// A score from a subset's merged fields (NaN when undefined).
double score_of(DKind kind, const double* fields);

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
