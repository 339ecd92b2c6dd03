// roc_auc on Dask input, exact at any chunking: each copy's and subset's
// chosen samples are split by their score keys into ranges of at most about
// _DASK_AUC_RANGE_ROWS samples (cut keys from a sample of every block's sorted keys,
// when there are more); each block groups its samples of a range by equal
// score, a task per range merges the blocks' groups and sums its pairs, and
// the caller adds the ranges in key order. Equal scores stay in one range, so
// that ties count one half as scikit-learn counts them; the caller receives
// three numbers per range. One copy is merged at a time, so that the workers
// hold one copy's groups (about 24 bytes per row and subset) at once.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "compute/block_auc.hpp"
#include "compute/block_selection.hpp"
#include "inspection/dask_robustness.hpp"
#include "inspection/engine.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

// Sampled keys per range and block for the cut keys.
constexpr std::size_t kSamplesPerRange = 16;

template <class T>
std::vector<T> vector_of(const py::object& a) {
    rt::BufferView v(aligned(a), PyBUF_C_CONTIGUOUS);
    const T* p = v.data<T>();
    return std::vector<T>(p, p + (*v).len / static_cast<Py_ssize_t>(sizeof(T)));
}

// A block's state as the area reads it, with the chosen samples of subset f
// (F: all) of copy c.
struct AucBlock {
    BlockState st;
    std::unique_ptr<rt::BufferView> keys, sk, pos, w, thresholds, take;
    std::size_t copies = 0, rows = 0, F = 0;
    AucBlock(const py::object& state, const py::object& thr, const py::object& tk) : st(BlockState::from(state)) {
        keys = std::make_unique<rt::BufferView>(aligned(st.keys), PyBUF_C_CONTIGUOUS);
        sk = std::make_unique<rt::BufferView>(aligned(st.sk), PyBUF_C_CONTIGUOUS);
        pos = std::make_unique<rt::BufferView>(aligned(st.pos), PyBUF_C_CONTIGUOUS);
        if (!st.w.is_none()) w = std::make_unique<rt::BufferView>(aligned(st.w), PyBUF_C_CONTIGUOUS);
        thresholds = std::make_unique<rt::BufferView>(aligned(thr), PyBUF_C_CONTIGUOUS);
        take = std::make_unique<rt::BufferView>(aligned(tk), PyBUF_C_CONTIGUOUS);
        copies = static_cast<std::size_t>((**keys).shape[0]);
        rows = static_cast<std::size_t>((**keys).shape[1]);
        F = static_cast<std::size_t>((**thresholds).shape[1]);
    }
    std::vector<std::uint8_t> chosen(std::size_t c, std::size_t f) const {
        const bool all = f == F;
        return compute::chosen_samples(keys->data<std::uint64_t>() + c * rows, rows,
                                       all ? 0 : thresholds->data<std::uint64_t>()[c * F + f],
                                       all ? 0 : take->data<std::int64_t>()[c * F + f], all);
    }
    const std::uint64_t* scores(std::size_t c) const { return sk->data<std::uint64_t>() + c * rows; }
    const std::uint8_t* positive(std::size_t c) const { return pos->data<std::uint8_t>() + c * rows; }
    const double* weights() const { return w ? w->data<double>() : nullptr; }
};

// _dask_block_auc_sample(state, thresholds, take, ranges): per copy and
// subset with more than one range, every step-th of the sorted score keys of
// its chosen samples, and the step.
py::object block_sample(rt::Scope& s, py::object state, py::object thresholds, py::object take, py::object ranges) {
    const AucBlock b(state, thresholds, take);
    const std::vector<std::int64_t> R = vector_of<std::int64_t>(ranges);
    py::list out;
    for (std::size_t i = 0; i < R.size(); ++i) {
        if (R[i] <= 1) {
            out.append(py::make_tuple(array_of(s, std::vector<std::uint64_t>{}, "uint64"), 1));
            continue;
        }
        const std::vector<std::uint8_t> chosen = b.chosen(i / (b.F + 1), i % (b.F + 1));
        std::vector<std::uint64_t> keys;
        for (std::size_t r = 0; r < b.rows; ++r) if (chosen[r]) keys.push_back(b.scores(i / (b.F + 1))[r]);
        std::sort(keys.begin(), keys.end());
        const std::size_t want = static_cast<std::size_t>(R[i]) * kSamplesPerRange;
        const std::size_t step = std::max<std::size_t>(1, keys.size() / want);
        std::vector<std::uint64_t> sample;
        for (std::size_t j = step / 2; j < keys.size(); j += step) sample.push_back(keys[j]);
        out.append(py::make_tuple(array_of(s, sample, "uint64"), step));
    }
    return std::move(out);
}

// _dask_block_auc(state, thresholds, take, cuts, copy): per subset of the
// copy, and per range of its cut keys, the block's chosen samples grouped by
// score key (keys, positives' and negatives' weights), all in one flat list.
py::object block_auc(rt::Scope& s, py::object state, py::object thresholds, py::object take, py::object cuts,
                     py::object copy) {
    const AucBlock b(state, thresholds, take);
    py::list out;
    const std::size_t from = copy.cast<std::size_t>() * (b.F + 1);
    for (std::size_t i = from; i < from + b.F + 1; ++i) {
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        const std::size_t c = i / (b.F + 1);
        const std::vector<std::uint8_t> chosen = b.chosen(c, i % (b.F + 1));
        const std::vector<std::uint64_t> cut = vector_of<std::uint64_t>(py::list(cuts)[i]);
        std::vector<compute::AucPart> parts;
        {
            rt::NoGil nogil;
            parts = compute::auc_parts(b.scores(c), b.positive(c), b.weights(), chosen.data(), b.rows, cut.data(),
                                       cut.size());
        }
        for (const auto& p : parts) {
            out.append(py::make_tuple(array_of(s, p.keys, "uint64"), array_of(s, p.pos, "float64"),
                                      array_of(s, p.neg, "float64")));
        }
    }
    return std::move(out);
}

// _dask_auc_range(parts): one range's area and weights from its blocks' groups.
py::object auc_range(rt::Scope& s, py::object given) {
    std::vector<compute::AucPart> parts;
    for (auto item : given) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        parts.push_back({vector_of<std::uint64_t>(t[0]), vector_of<double>(t[1]), vector_of<double>(t[2])});
    }
    std::vector<const compute::AucPart*> ptrs;
    for (const auto& p : parts) ptrs.push_back(&p);
    compute::AucSums sums;
    {
        rt::NoGil nogil;
        sums = compute::auc_range(ptrs);
    }
    return array_of(s, std::vector<double>{sums.area, sums.pos, sums.neg}, "float64");
}

py::object delayed(rt::Scope& s, const char* task, std::size_t nout = 0) {
    py::object dask = py::module_::import("dask");
    if (nout) return dask.attr("delayed")(s.g(task), "pure"_a = true, "nout"_a = nout);
    return dask.attr("delayed")(s.g(task), "pure"_a = true);
}

// Each subset's cut keys: where the merged samples' counts pass each
// multiple of its size over its ranges.
py::list cut_keys(rt::Scope& s, const py::list& states, const py::object& thresholds,
                  const std::vector<py::object>& takes, const std::vector<std::int64_t>& R) {
    py::list cuts;
    bool sampled = false;
    for (auto r : R) sampled = sampled || r > 1;
    if (!sampled) {
        for (std::size_t i = 0; i < R.size(); ++i) cuts.append(array_of(s, std::vector<std::uint64_t>{}, "uint64"));
        return cuts;
    }
    py::object sample = delayed(s, "_dask_block_auc_sample");
    py::object ranges = array_of(s, R, "int64");
    py::list lazy;
    for (std::size_t b = 0; b < takes.size(); ++b) lazy.append(sample(states[b], thresholds, takes[b], ranges));
    py::tuple blocks = py::module_::import("dask").attr("compute")(*lazy);
    for (std::size_t i = 0; i < R.size(); ++i) {
        std::vector<std::pair<std::uint64_t, std::size_t>> all;
        for (auto block : blocks) {
            py::tuple t = py::reinterpret_borrow<py::list>(block)[i];
            const std::size_t step = t[1].cast<std::size_t>();
            for (auto k : vector_of<std::uint64_t>(t[0])) all.emplace_back(k, step);
        }
        std::sort(all.begin(), all.end());
        std::size_t total = 0, seen = 0, next = 1;
        for (auto& a : all) total += a.second;
        std::vector<std::uint64_t> cut;
        for (auto& [key, step] : all) {
            seen += step;
            if (next < static_cast<std::size_t>(R[i]) && seen * static_cast<std::size_t>(R[i]) >= next * total) {
                if (cut.empty() || cut.back() < key) cut.push_back(key);
                ++next;
            }
        }
        cuts.append(array_of(s, cut, "uint64"));
    }
    return cuts;
}

// The areas of copy c's subsets (its F fractions, then all samples): each
// block's groups per range, merged by one task per range.
std::vector<double> copy_areas(rt::Scope& s, const py::list& states, const py::object& thresholds,
                               const std::vector<py::object>& takes, const py::list& cuts, std::size_t c,
                               std::size_t F) {
    std::vector<std::size_t> first(F + 2, 0);
    for (std::size_t f = 0; f <= F; ++f) first[f + 1] = first[f] + py::len(cuts[c * (F + 1) + f]) + 1;
    py::object block = delayed(s, "_dask_block_auc", first[F + 1]), range = delayed(s, "_dask_auc_range");
    std::vector<py::list> by_range(first[F + 1]);
    for (std::size_t b = 0; b < takes.size(); ++b) {
        py::object parts = block(states[b], thresholds, takes[b], cuts, c);
        std::size_t j = 0;
        for (auto part : parts) by_range[j++].append(part);
    }
    py::list lazy;
    for (auto& parts : by_range) lazy.append(range(parts));
    py::tuple sums = py::module_::import("dask").attr("compute")(*lazy);
    std::vector<double> areas;
    for (std::size_t f = 0; f <= F; ++f) {
        std::vector<compute::AucSums> ranges;
        for (std::size_t j = first[f]; j < first[f + 1]; ++j) {
            const std::vector<double> v = vector_of<double>(sums[j]);
            ranges.push_back({v[0], v[1], v[2]});
        }
        areas.push_back(compute::auc_of(ranges));
    }
    return areas;
}

}  // namespace

py::object with_auc(rt::Scope& s, const py::list& states, const py::object& thresholds,
                    const std::vector<py::object>& takes, const std::vector<std::size_t>& counts, std::size_t n,
                    const py::object& fields) {
    py::object np = s.g("np");
    py::object out = np.attr("array")(fields, "dtype"_a = np.attr("float64"));
    rt::BufferView ov(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    const std::size_t F = counts.size(), C = static_cast<std::size_t>((*ov).shape[0]), sets = C * (F + 1);
    const std::size_t range_rows = std::max<std::size_t>(1, py::int_(s.g("_DASK_AUC_RANGE_ROWS")).cast<std::size_t>());
    std::vector<std::int64_t> R(sets);
    for (std::size_t i = 0; i < sets; ++i) {
        const std::size_t f = i % (F + 1), m = f < F ? counts[f] : n;
        R[i] = static_cast<std::int64_t>(std::max<std::size_t>(1, (m + range_rows - 1) / range_rows));
    }
    const py::list cuts = cut_keys(s, states, thresholds, takes, R);
    bool undefined = false;
    // A copy at a time, so that the workers hold one copy's groups at once.
    for (std::size_t c = 0; c < C; ++c) {
        const std::vector<double> areas = copy_areas(s, states, thresholds, takes, cuts, c, F);
        for (std::size_t f = 0; f <= F; ++f) {
            ov.data<double>()[(c * (F + 1) + f) * compute::kFields + compute::kAuc] = areas[f];
        }
        undefined = undefined || std::isnan(areas[F]);
    }
    // All samples of one class: scikit-learn's own word on it (its warning,
    // or its error), as the numpy path gives it.
    if (undefined) {
        py::module_::import("sklearn.metrics").attr("roc_auc_score")(np.attr("zeros")(2), np.attr("arange")(2.0));
    }
    return out;
}

py::object make_dask_auc_tasks(const rt::Module& m) {
    return py::make_tuple(
        m.function({"_dask_block_auc_sample", {"state", "thresholds", "take", "ranges"}, py::tuple(),
                    "A sample of a block's score keys for roc_auc's ranges (internal).", 20}, block_sample),
        m.function({"_dask_block_auc", {"state", "thresholds", "take", "cuts", "copy"}, py::tuple(),
                    "A block's samples grouped by score, per range (internal).", 40}, block_auc),
        m.function({"_dask_auc_range", {"parts"}, py::tuple(), "One range's area under the ROC curve (internal).", 60},
                   auc_range));
}

}  // namespace inspection
