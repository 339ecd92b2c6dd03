// The job, targets, responses and state of noise_robustness's Dask tasks.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "inspection/dask_frames.hpp"
#include "inspection/dask_robustness.hpp"
#include "compute/block_selection.hpp"
#include "compute/sample_scores.hpp"
#include "inspection/engine.hpp"

namespace inspection {

using namespace pybind11::literals;

// Carries a job and its models to tasks as plain Python tuples, rebuilds them there, and fills the
// arrays that hold one block's results, one row per copy of the data. Each to_python and its from
// agree by tuple position alone, so a field added or moved in one must change in the other. In a
// task, block_plan turns the job's models back into a Plan, model_rows writes one model's
// responses on one copy into the BlockState, and CopyKeys later reads the loss keys from it.
// Classifiers store their keys; regressors store predictions, from which the keys are computed on
// reading.
py::object DaskModel::to_python() const {
    py::list kinds, responses;
    for (const auto& [kind, response] : uses) {
        kinds.append(kind);
        responses.append(py::str(response));
    }
    return py::make_tuple(est, name, names_in, classes, classifier, kinds, responses, loss, py::str(loss_method));
}

DaskModel DaskModel::from(const py::object& given) {
    py::tuple t = given;
    DaskModel m{t[0], t[1], t[2], t[3], t[4].cast<bool>(), {}, t[7].cast<int>(), t[8].cast<std::string>()};
    py::list kinds = t[5], responses = t[6];
    // The two lists run in parallel, entry j of each forming one use, so responses must be at
    // least as long as kinds.
    for (std::size_t j = 0; j < py::len(kinds); ++j) m.uses.emplace_back(kinds[j].cast<int>(), responses[j].cast<std::string>());
    return m;
}

// Enums become ints and a regressor's classes become None, so that the tuple holds simple values
// beside the estimator.
DaskModel DaskModel::of(const Model& m) {
    DaskModel d{m.est, m.name, m.names_in, m.classifier ? m.classes : py::object(py::none()), m.classifier, {},
                static_cast<int>(m.loss), m.loss_method};
    for (const ScorerUse& u : m.scorers) d.uses.emplace_back(static_cast<int>(u.kind), u.response);
    return d;
}

Model DaskModel::model() const {
    Model m;
    m.est = est;
    m.name = name;
    m.names_in = names_in;
    m.classifier = classifier;
    if (classifier) m.classes = classes;
    // The middle field of each scorer use does not travel in the tuple and comes back as None; the
    // kind and the response are what remain to score by.
    for (const auto& [kind, response] : uses) m.scorers.push_back({static_cast<Kind>(kind), py::none(), response});
    m.loss = static_cast<Loss>(loss);
    m.loss_method = loss_method;
    return m;
}

py::object DaskJob::to_python() const {
    py::list models_out, scale_out;
    for (const DaskModel& m : models) models_out.append(m.to_python());
    for (const auto& level : scale) scale_out.append(py::cast(level));
    return py::make_tuple(seed, repeat, n, clean, classifier, py::cast(cols), scale_out, models_out, per_feature,
                          py::cast(repeats));
}

DaskJob DaskJob::from(const py::object& job) {
    DaskJob sp;
    py::tuple t = job;
    sp.seed = t[0];
    sp.repeat = t[1].cast<std::size_t>();
    sp.n = t[2].cast<std::size_t>();
    sp.clean = t[3].cast<bool>();
    sp.classifier = t[4].cast<bool>();
    sp.cols = t[5].cast<std::vector<std::size_t>>();
    sp.scale = t[6].cast<std::vector<std::vector<double>>>();
    sp.per_feature = t[8].cast<bool>();
    sp.repeats = t[9].cast<std::vector<std::size_t>>();
    // Iterating a tuple yields borrowed handles, so each item takes its own reference before it is
    // read.
    for (auto item : t[7]) sp.models.push_back(DaskModel::from(py::reinterpret_borrow<py::object>(item)));
    return sp;
}

// The arrays come from np.empty and hold arbitrary values until written, so every row must be
// filled before it is read.
BlockState BlockState::empty(rt::Scope& s, const DaskJob& job, std::size_t rows) {
    py::object np = s.g("np");
    py::tuple shape = py::make_tuple(job.copies(), rows);
    BlockState st;
    py::object none = py::none();
    // Exactly one of keys and p is an array, the other None; CopyKeys tells the two cases apart by
    // this.
    st.keys = job.classifier ? py::object(np.attr("empty")(shape, "dtype"_a = np.attr("uint64"))) : none;
    st.p = job.classifier ? none : py::object(np.attr("empty")(shape, "dtype"_a = np.attr("float64")));
    st.hit = job.classifier ? py::object(np.attr("empty")(shape, "dtype"_a = np.attr("float64"))) : none;
    st.ll = job.classifier ? py::object(np.attr("empty")(shape, "dtype"_a = np.attr("float64"))) : none;
    st.y = st.w = st.offsets = st.at = none;
    st.sk = job.auc() ? py::object(np.attr("empty")(shape, "dtype"_a = np.attr("uint64"))) : none;
    st.pos = job.auc() ? py::object(np.attr("empty")(shape, "dtype"_a = np.attr("uint8"))) : none;
    return st;
}

BlockState BlockState::from(const py::object& state) {
    py::tuple t = state;
    // Fills the members in declaration order, which must match the order in which tuple() packs
    // them.
    return {t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9]};
}

py::object BlockState::tuple() const { return py::make_tuple(keys, y, p, hit, ll, w, sk, pos, offsets, at); }

// Bytes that one sample takes in one copy: 8 for a regressor, 24 for a classifier, 33 when roc_auc
// is scored as well (24 + 8 + 1).
std::size_t BlockState::row_bytes(const DaskJob& job) {
    if (!job.classifier) return sizeof(double);
    // keys, hits and log losses; roc_auc's score keys and classes.
    return 3 * sizeof(double) + (job.auc() ? sizeof(std::uint64_t) + 1 : 0);
}

// Accepts two layouts: without offsets, a rectangle of copies by rows; with offsets, copies of
// differing lengths laid end to end, with the position of each kept sample in at.
CopyKeys::CopyKeys(const BlockState& st) {
    const py::object& a = st.keys.is_none() ? st.p : st.keys;
    auto& view = st.keys.is_none() ? p_ : kept_;
    view = std::make_unique<rt::BufferView>(aligned(a), PyBUF_C_CONTIGUOUS);
    if (!st.offsets.is_none()) {
        offsets_ = std::make_unique<rt::BufferView>(aligned(st.offsets), PyBUF_C_CONTIGUOUS);
        positions_ = std::make_unique<rt::BufferView>(aligned(st.at), PyBUF_C_CONTIGUOUS);
        // Offsets hold one entry more than there are copies, so 4 offsets bound 3 copies.
        copies_ = static_cast<std::size_t>((**offsets_).shape[0]) - 1;
    } else {
        copies_ = static_cast<std::size_t>((**view).shape[0]);
        rows_ = static_cast<std::size_t>((**view).shape[1]);
    }
    // Only keys computed on reading need the target; kept_ is already set here if the state stores
    // keys, since view refers to it.
    if (!kept_) y_ = std::make_unique<rt::BufferView>(aligned(st.y), PyBUF_C_CONTIGUOUS);
}

// Null in the rectangular layout, which stores no positions.
const std::int64_t* CopyKeys::positions(std::size_t c) const {
    return positions_ ? positions_->data<std::int64_t>() + at(c) : nullptr;
}

// Stored keys are returned in place. Computed ones share a single buffer, remade when another copy
// is asked for, so a pointer from an earlier call must not be used after asking for a different
// copy.
const std::uint64_t* CopyKeys::of(std::size_t c) {
    if (kept_) return kept_->data<std::uint64_t>() + begin(c);
    if (made_for_ != c) {
        made_.resize(rows(c));
        compute::squared_error_keys(y_->data<double>() + shared_begin(c), p_->data<double>() + begin(c), rows(c),
                                    made_.data());
        made_for_ = c;
    }
    return made_.data();
}

// One model with a roc_auc scorer is enough to make the whole state carry score keys and classes.
bool DaskJob::auc() const {
    for (const DaskModel& m : models) {
        for (const auto& use : m.uses) if (use.first == static_cast<int>(Kind::roc_auc)) return true;
    }
    return false;
}

Plan block_plan(rt::Scope& s, const DaskJob& job, const py::object& y) {
    const char* caller = job.per_feature ? "noise_sensitivity" : "noise_robustness";
    Plan plan;
    plan.y = s.g("np").attr("asarray")(y);
    plan.in.n = static_cast<std::size_t>(rt::length(plan.y));
    // Neither weights nor per-sample losses are part of a block's plan; block_weights reads the
    // weights separately.
    plan.w = plan.sample_loss = py::none();
    for (const DaskModel& d : job.models) {
        Model m = d.model();
        read_model_target(s, plan, m, caller, true);
        plan.models.push_back(std::move(m));
    }
    read_regression_target(s, plan, caller);
    return plan;
}

py::object block_weights(rt::Scope& s, const py::object& w, const py::object& x) {
    // None stays None, meaning unweighted; scikit-learn's check would turn it into an array of
    // ones.
    if (w.is_none()) return w;
    return float_array(s, py::module_::import("sklearn.utils.validation").attr("_check_sample_weight")(w, x));
}

namespace {

// Keys of the losses, written into row c of keys.
void write_keys(const py::object& keys, std::size_t c, const std::vector<double>& loss) {
    rt::BufferView kv(keys, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    // The row width is taken from loss itself, so loss must have as many values as the state has
    // rows: with 100 rows, copy 2 starts at 200.
    std::uint64_t* out = kv.data<std::uint64_t>() + c * loss.size();
    for (std::size_t i = 0; i < loss.size(); ++i) out[i] = compute::loss_key(loss[i]);
}

// roc_auc: the positive class's score keys and each row's class, into row c.
void score_rows(const BlockState& st, std::size_t c, const std::vector<double>& margin,
                const std::vector<std::uint8_t>& positive) {
    rt::BufferView kv(st.sk, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE), pv(st.pos, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    const std::size_t rows = positive.size();
    for (std::size_t i = 0; i < rows; ++i) {
        kv.data<std::uint64_t>()[c * rows + i] = compute::loss_key(margin[i]);
        pv.data<std::uint8_t>()[c * rows + i] = positive[i];
    }
}

// Row c of into (rows of v.size() values), v's values.
template <class Values>
void write_row(const py::object& into, std::size_t c, const Values& v) {
    rt::BufferView view(into, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    std::copy(v.data(), v.data() + v.size(), view.data<double>() + c * v.size());
}

}  // namespace

void model_rows(rt::Scope& s, const Plan& plan, std::size_t mi, const py::object& copy, std::size_t c,
                const BlockState& st) {
    const Model& m = plan.models[mi];
    py::object xin = block_input(s, m.names_in, copy);
    const Responses r = read_responses(s, plan, m, xin, true);
    const std::size_t rows = plan.in.n;
    std::vector<double> loss;
    if (!m.classifier) {
        // Its keys are made again from y and p where read (CopyKeys).
        write_row(st.p, c, r.pred);
    } else {
        // Without predicted codes the hits stay zero, yet the row is still written, as the array
        // was allocated uninitialised. The log losses below are treated alike.
        std::vector<double> hit(rows, 0.0);
        for (std::size_t i = 0; i < r.pred_codes.size(); ++i) hit[i] = r.pred_codes[i] == m.y_codes[i] ? 1.0 : 0.0;
        write_row(st.hit, c, hit);
        write_row(st.ll, c, r.true_loss.empty() ? std::vector<double>(rows, 0.0) : r.true_loss);
        // The log loss serves as the ranking loss too when the model is ranked by it; otherwise
        // the separately read loss does.
        loss = m.loss == Loss::log_loss ? r.true_loss : r.loss;
        if (!st.sk.is_none()) score_rows(st, c, r.margin, m.y_pos);
    }
    // Skipped for regressors, whose state has no keys and whose loss is left empty here.
    if (!st.keys.is_none()) write_keys(st.keys, c, loss);
}

}  // namespace inspection
