// noise_robustness and noise_sensitivity on Dask input: the inputs checked
// and put in matching row blocks, the models and scorers that scale, and the
// perturbed columns' deviations.
#include <algorithm>
#include <cmath>

#include "common/model_name.hpp"
#include "common/dask_input.hpp"
#include "compute/block_selection.hpp"
#include "compute/pairwise_parts.hpp"
#include "compute/sample_scores.hpp"
#include "inspection/dask_frames.hpp"
#include "inspection/dask_robustness.hpp"
#include "inspection/engine.hpp"

namespace inspection {

using namespace pybind11::literals;



namespace {
constexpr double kNaN = NAN;
}  // namespace


namespace {
const char* kScaling =
    "On Dask input, noise_robustness and noise_sensitivity compute the scores that merge exactly from the blocks' parts: "
    "'r2', 'neg_mean_squared_error' and 'neg_mean_absolute_error' for regressors, 'accuracy', "
    "'neg_log_loss' and (binary) 'roc_auc' for classifiers (scoring=None is 'r2' or 'accuracy' for "
    "scikit-learn's default score). ";
}  // namespace

[[noreturn]] void refuse(const std::string& msg) { rt::raise(PyExc_ValueError, msg); }

namespace {

// A scorer that merges from the blocks' sums, as models.cpp made it, or refused.
DKind kind_of(const ScorerUse& u, const py::object& given) {
    switch (u.kind) {
        case Kind::r2: return DKind::r2;
        case Kind::mse: return DKind::mse;
        case Kind::mae: return DKind::mae;
        case Kind::accuracy: return DKind::accuracy;
        case Kind::log_loss: return DKind::log_loss;
        case Kind::roc_auc: return DKind::roc_auc;
        default: break;
    }
    if (given.is_none()) refuse(std::string(kScaling) + "The estimator's own score method does not.");
    refuse(std::string(kScaling) + "Got " + py::repr(given).cast<std::string>() + ".");
}

// A DaskEstimator predicts numpy blocks as its model does: the tasks call the model.
py::object unwrapped(const py::object& est) {
    py::object type = py::type::of(est);
    if (py::str(type.attr("__module__")).cast<std::string>() != "vemra.diagnoser.scale") return est;
    py::dict own(est.attr("__dict__"));
    return own.contains("estimator_") ? py::object(own["estimator_"]) : py::object(est.attr("estimator"));
}

}  // namespace

Models models_of(rt::Scope& s, const py::object& estimator, const py::object& scoring, const char* caller) {
    Models out;
    Plan plan;
    plan.sample_loss = py::none();
    Named named = named_models(s, estimator, caller);
    for (auto& [name, est] : named) est = unwrapped(est);
    const std::vector<py::object> given = scorer_entries(s, plan, named, scoring, caller);
    out.scorer_names = plan.scorer_names;
    bool any_regressor = false;
    for (auto& [name, est] : named) {
        Model m = model_of(s, plan, name, est, given);
        std::vector<DKind> kinds;
        for (std::size_t j = 0; j < given.size(); ++j) kinds.push_back(kind_of(m.scorers[j], given[j]));
        (m.classifier ? out.classifier : any_regressor) = true;
        out.names.append(name);
        out.kinds.push_back(std::move(kinds));
        out.models.push_back(DaskModel::of(m));
    }
    if (out.classifier && any_regressor) refuse("The models compared must all be classifiers or all regressors.");
    return out;
}

void check_target(rt::Scope& s, const Models& md, const py::object& y, const char* caller) {
    if (dask_input::is_dask_array(y) || py::hasattr(y, "to_dask_array")) return;  // checked block by block
    Plan plan;
    plan.y = s.g("np").attr("asarray")(y);
    plan.sample_loss = py::none();
    plan.ranks_worst = false;
    for (const DaskModel& d : md.models) {
        Model m = d.model();
        read_model_target(s, plan, m, caller, false);
        plan.models.push_back(std::move(m));
    }
    read_regression_target(s, plan, caller);
}

namespace {
py::object dask_array_of(const py::object& v, py::object& names) {
    if (dask_input::is_dask_array(v)) return v;
    if (py::hasattr(v, "to_dask_array")) {  // a Dask DataFrame or Series: lengths computed once
        if (py::hasattr(v, "columns")) names = py::list(v.attr("columns"));
        return v.attr("to_dask_array")("lengths"_a = true);
    }
    return py::object();
}
}  // namespace

namespace {
bool known(const py::object& chunks) {
    for (auto axis : chunks) {
        for (auto c : axis) {
            if (!PyLong_Check(c.ptr())) return false;
        }
    }
    return true;
}
}  // namespace

// y or the weights (a Dask or numpy array) in row blocks like X's.
namespace {
py::object matching_rows(const py::object& v, const Blocks& b) {
    py::object da = py::module_::import("dask.array");
    py::object rows = b.X.attr("chunks")[py::int_(0)];
    py::object lazy = dask_input::is_dask_array(v) ? v : py::object(da.attr("from_array")(v, "chunks"_a = py::make_tuple(rows)));
    return lazy.attr("rechunk")(py::make_tuple(rows));
}

// Whether the graphs of a and b have a layer in common.
bool share_layers(const py::object& a, const py::object& b) {
    py::object ga = a.attr("__dask_graph__")(), gb = b.attr("__dask_graph__")();
    if (!py::hasattr(ga, "layers") || !py::hasattr(gb, "layers")) return false;
    return !rt::truth(ga.attr("layers").attr("keys")().attr("isdisjoint")(gb.attr("layers").attr("keys")()));
}

// X's, y's and the weights' blocks. Where y's or the weights' graph shares
// layers with X's (y computed from X, or both read from one table), the
// blocks are taken from the graphs as given: optimized one by one, each
// would compute what they share again inside its own fused tasks, so that a
// task that takes them all would compute it twice.
void split_blocks(Blocks& b, const py::object& y, const py::object& w) {
    py::list arrays;
    arrays.append(b.X);
    arrays.append(matching_rows(y, b));
    if (!w.is_none()) arrays.append(matching_rows(w, b));
    bool shared = false;
    for (std::size_t i = 1; i < py::len(arrays); ++i) shared = shared || share_layers(arrays[0], arrays[i]);
    auto blocks = [&](std::size_t i) {
        return py::list(arrays[i].attr("to_delayed")("optimize_graph"_a = !shared).attr("ravel")());
    };
    b.x = blocks(0);
    b.y = blocks(1);
    if (!w.is_none()) b.w = blocks(2);
    else for (std::size_t i = 0; i < b.starts.size(); ++i) b.w.append(py::none());
}
}  // namespace

Blocks blocks_of(rt::Scope& s, const py::object& X, const py::object& y, const py::object& w, bool regression) {
    Blocks b;
    b.names = py::none();
    b.X = dask_array_of(X, b.names);
    if (!known(b.X.attr("chunks"))) {
        refuse("X has chunks of unknown size; compute them first (X.compute_chunk_sizes(), or "
               "to_dask_array(lengths=True) for a Dask DataFrame).");
    }
    if (!rt::eq(b.X.attr("ndim"), py::int_(2))) {
        refuse("Expected a 2D array, got an array of shape " + py::str(b.X.attr("shape")).cast<std::string>() + " instead.");
    }
    // Dask y and weights as arrays (a Series' lengths computed once), others as numpy arrays.
    std::vector<py::object> given;
    for (const py::object& v : {y, w}) {
        py::object names;
        py::object lazy = v.is_none() ? py::object(py::none()) : dask_array_of(v, names);
        if (!lazy) lazy = s.g("np").attr("asarray")(v);
        if (dask_input::is_dask_array(lazy) && !known(lazy.attr("chunks"))) {
            refuse("y or sample_weight has chunks of unknown size; compute them first.");
        }
        given.push_back(lazy);
    }
    // Rows that do not match raise here, before any task runs.
    if (w.is_none()) s.g("check_consistent_length")(b.X, given[0]);
    else s.g("check_consistent_length")(b.X, given[0], given[1]);
    if (regression && !rt::eq(given[0].attr("ndim"), py::int_(1))) refuse("y must be one-dimensional.");
    const std::string kind = py::str(b.X.attr("dtype").attr("kind"));
    const bool frame = mixed_frame(s, X);  // its partitions are the blocks
    if (!frame && kind != "f" && kind != "i" && kind != "u") {
        refuse("X of noise_robustness must hold real numbers; its dtype is " + py::str(b.X.attr("dtype")).cast<std::string>() + ".");
    }
    py::dict whole;
    whole[py::int_(1)] = -1;
    b.X = b.X.attr("rechunk")(whole);
    b.n = b.X.attr("shape")[py::int_(0)].cast<std::size_t>();
    b.cols = b.X.attr("shape")[py::int_(1)].cast<std::size_t>();
    std::size_t start = 0;
    for (auto r : b.X.attr("chunks")[py::int_(0)]) {
        b.starts.push_back(start);
        start += r.cast<std::size_t>();
    }
    split_blocks(b, given[0], w.is_none() ? py::object(py::none()) : given[1]);
    if (frame) b.x = frame_partitions(X);
    return b;
}

// The perturbed columns, by name or position, as the numpy path takes them.
std::vector<std::size_t> feature_positions(rt::Scope& s, const py::object& features, const py::list& shown) {
    const std::size_t cols = py::len(shown);
    std::vector<std::size_t> pos;
    if (features.is_none()) {
        for (std::size_t c = 0; c < cols; ++c) pos.push_back(c);
        return pos;
    }
    py::list wanted = py::isinstance<py::str>(features) ? rt::list(features) : py::list(features);
    for (auto f : wanted) {
        std::size_t c = cols;
        if (py::isinstance<py::str>(f)) {
            for (std::size_t i = 0; i < cols; ++i) if (rt::eq(shown[i], f)) c = i;
            if (c == cols) refuse("Unknown feature " + py::repr(f).cast<std::string>() + ".");
        } else if (rt::truth(s.g("isinstance")(f, s.g("Integral"))) && !rt::truth(s.g("isinstance")(f, s.g("bool")))) {
            Py_ssize_t i = PyNumber_AsSsize_t(f.ptr(), nullptr);
            if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (i < 0) i += static_cast<Py_ssize_t>(cols);
            if (i < 0 || i >= static_cast<Py_ssize_t>(cols)) {
                rt::raise(PyExc_IndexError, "Feature index " + py::str(f).cast<std::string>() +
                                                " is out of range for X with " + std::to_string(cols) + " columns.");
            }
            c = static_cast<std::size_t>(i);
        } else {
            rt::raise(PyExc_TypeError, "Features are given by name (str) or position (int); got " + py::repr(f).cast<std::string>() + ".");
        }
        if (std::find(pos.begin(), pos.end(), c) != pos.end()) {
            refuse("Feature " + py::repr(shown[c]).cast<std::string>() + " is given twice.");
        }
        pos.push_back(c);
    }
    return pos;
}

py::list shown_names(const Blocks& b, const Models& m) {
    py::object names = b.names;
    for (std::size_t i = 0; names.is_none() && i < m.models.size(); ++i) {
        const py::object& in = m.models[i].names_in;
        if (!in.is_none() && rt::length(in) == static_cast<Py_ssize_t>(b.cols)) names = in;
    }
    py::list shown;
    for (std::size_t c = 0; c < b.cols; ++c) {
        shown.append(names.is_none() ? py::str("x" + std::to_string(c)) : py::str(py::list(names)[c]));
    }
    return shown;
}

// One pass of np.nanstd's sums over every block: per column, the sum and the count.
namespace {
std::vector<std::pair<double, std::size_t>> column_sums(rt::Scope& s, const Blocks& b, const std::vector<std::size_t>& pos,
                                                      const py::object& mean) {
    py::object task = py::module_::import("dask").attr("delayed")(s.g("_dask_column_parts"), "pure"_a = true);
    py::list lazy;
    for (std::size_t i = 0; i < b.starts.size(); ++i) lazy.append(task(b.x[i], b.starts[i], b.n, py::cast(pos), mean));
    py::tuple blocks = py::module_::import("dask").attr("compute")(*lazy);
    std::vector<std::pair<double, std::size_t>> out;
    for (std::size_t q = 0; q < pos.size(); ++q) {
        compute::PairwiseTotal total(b.n);
        std::size_t count = 0;
        for (auto block : blocks) {
            py::tuple t = py::reinterpret_borrow<py::list>(block)[q];
            compute::PairwiseParts p;
            p.lo = t[0].cast<std::vector<std::size_t>>();
            p.hi = t[1].cast<std::vector<std::size_t>>();
            p.sum = t[2].cast<std::vector<double>>();
            p.leaf = t[3].cast<std::vector<std::size_t>>();
            p.at = t[4].cast<std::vector<std::size_t>>();
            std::vector<double> terms = t[6].cast<std::vector<double>>();
            std::size_t from = 0;
            for (auto len : t[5].cast<std::vector<std::size_t>>()) {
                p.terms.emplace_back(terms.begin() + static_cast<std::ptrdiff_t>(from),
                                     terms.begin() + static_cast<std::ptrdiff_t>(from + len));
                from += len;
            }
            total.add(p);
            count += t[7].cast<std::size_t>();
        }
        out.emplace_back(total.total(), count);
    }
    return out;
}
}  // namespace

// Whether numpy adds a contiguous float64 array as one pairwise sum (the
// order the parts replay), checked on a probe of 20,000 terms.
namespace {
bool numpy_sums_pairwise(rt::Scope& s) {
    py::object np = s.g("np");
    py::object probe = np.attr("random").attr("default_rng")(0).attr("normal")("size"_a = 20000);
    std::vector<double> v = probe.cast<std::vector<double>>();
    const double mine = compute::pairwise_sum(0, v.size(), [&v](std::size_t i) { return v[i]; });
    return np.attr("sum")(probe).cast<double>() == mine;
}
}  // namespace

namespace {
std::vector<double> tree_deviations(rt::Scope& s, const Blocks& b, const std::vector<std::size_t>& pos);
}  // namespace

// Each perturbed column's deviation, NaN cells left out, as np.nanstd gives
// it for the column as one contiguous float64 array: its two pairwise sums
// replayed from the blocks' parts. Where numpy adds otherwise, Dask's own
// reduction, equal to rounding.
std::vector<double> deviations(rt::Scope& s, const Blocks& b, const std::vector<std::size_t>& pos) {
    if (numpy_sums_pairwise(s)) {
        std::vector<double> mean, sd;
        for (auto [sum, count] : column_sums(s, b, pos, py::none())) mean.push_back(sum / static_cast<double>(count));
        const auto squares = column_sums(s, b, pos, py::cast(mean));
        for (auto [sum, count] : squares) {
            const double v = std::sqrt(sum / static_cast<double>(count));
            sd.push_back(std::isnan(v) ? 0.0 : v);
        }
        return sd;
    }
    return tree_deviations(s, b, pos);
}

namespace {
std::vector<double> tree_deviations(rt::Scope& s, const Blocks& b, const std::vector<std::size_t>& pos) {
    py::object da = py::module_::import("dask.array"), np = s.g("np");
    py::list lazy;
    for (std::size_t c : pos) {
        lazy.append(da.attr("nanstd")(b.X[py::make_tuple(rt::colon(), c)].attr("astype")(np.attr("float64"))));
    }
    py::object values = py::module_::import("dask").attr("compute")(*lazy);
    py::object sd = np.attr("nan_to_num")(np.attr("asarray")(values, "dtype"_a = np.attr("float64")), "nan"_a = 0.0);
    return sd.cast<std::vector<double>>();
}
}  // namespace

double score_of(DKind kind, const double* f) {
    const double W = f[compute::kWeight];
    if (kind == DKind::r2) {
        if (f[compute::kCount] < 2 || W == 0.0) return kNaN;
        if (f[compute::kM2] == 0.0) return f[compute::kSquares] == 0.0 ? 1.0 : 0.0;
        return 1.0 - f[compute::kSquares] / f[compute::kM2];
    }
    if (kind == DKind::roc_auc) return f[compute::kAuc];
    if (W == 0.0) return kNaN;
    switch (kind) {
        case DKind::mse: return -f[compute::kSquares] / W;
        case DKind::mae: return -f[compute::kAbsolute] / W;
        case DKind::accuracy: return f[compute::kHits] / W;
        default: return -f[compute::kLogLoss] / W;
    }
}

void refuse_on_dask(rt::Scope&, const py::object& y, const py::object& noise_kind, const py::object& max_samples,
                    const char* caller) {
    const char* what = y.is_none() ? "y=None (stability without labels)"
                       : !noise_kind.is_none() ? "noise_kind (every feature gets Gaussian noise)"
                       : !max_samples.is_none() ? "max_samples (every row is used)" : nullptr;
    if (!what) return;
    rt::raise(PyExc_ValueError, std::string(caller) + " on a Dask X does not take " + what +
                                    "; compute X into memory (X.compute()) for it, or leave the option at its default.");
}

}  // namespace inspection
