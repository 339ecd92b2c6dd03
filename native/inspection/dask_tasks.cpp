// The tasks of noise_robustness on Dask input, run where the blocks are: a
// block's noisy copies, their predictions and losses (the block's state),
// and the histograms, tie counts and sums that the caller merges.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/sizes.hpp"
#include "compute/block_selection.hpp"
#include "compute/noise_column.hpp"
#include "compute/noise_rows.hpp"
#include "compute/pairwise_parts.hpp"
#include "compute/sample_scores.hpp"
#include "inspection/dask_frames.hpp"
#include "inspection/dask_robustness.hpp"
#include "inspection/engine.hpp"

namespace inspection {
namespace {

using namespace pybind11::literals;

// The rows [start, start + rows) of repeat r's standard normal draw (n x k):
// each 65,536-row stream block they touch is drawn from its start, up to
// their last row in it.
py::object block_draw(rt::Scope& s, const py::object& seed, std::size_t r, std::size_t start, std::size_t rows,
                      std::size_t n, std::size_t k) {
    py::object np = s.g("np");
    py::object z = np.attr("empty")(py::make_tuple(rows, k), "dtype"_a = np.attr("float64"));
    py::object head = np.attr("empty")(sizes::product_or_max(std::min(n, kBlockRows), k), "dtype"_a = np.attr("float64"));
    for (std::size_t b = start / kBlockRows; b * kBlockRows < start + rows; ++b) {
        const std::size_t first = b * kBlockRows, size = std::min(n - first, kBlockRows);
        const std::size_t lo = std::max(first, start), hi = std::min(first + size, start + rows);
        BlockStream stream(s, seed, r, b);
        if (lo == first) {
            stream.fill(z, (lo - start) * k, (hi - lo) * k);
            continue;
        }
        // A chunk that starts inside the block: its stream from the block's start.
        stream.fill(head, 0, (hi - first) * k);
        rt::BufferView hv(head, PyBUF_C_CONTIGUOUS), zv(z, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
        std::copy(hv.data<double>() + (lo - first) * k, hv.data<double>() + (hi - first) * k,
                  zv.data<double>() + (lo - start) * k);
    }
    return z;
}

// The rows [start, start + rows) of repeat r's feature streams, (k, rows):
// stream block b gives its rows' noise feature after feature.
py::object feature_draw(rt::Scope& s, const py::object& seed, std::size_t r, std::size_t start, std::size_t rows,
                        std::size_t n, std::size_t k) {
    py::object np = s.g("np");
    py::object z = np.attr("empty")(py::make_tuple(k, rows), "dtype"_a = np.attr("float64"));
    py::object all = np.attr("empty")(sizes::product_or_max(std::min(n, kBlockRows), k), "dtype"_a = np.attr("float64"));
    for (std::size_t b = start / kBlockRows; b * kBlockRows < start + rows; ++b) {
        const std::size_t first = b * kBlockRows, size = std::min(n - first, kBlockRows);
        const std::size_t lo = std::max(first, start), hi = std::min(first + size, start + rows);
        // Every feature's noise but the last's rows past the chunk.
        BlockStream(s, seed, r, b).fill(all, 0, (k - 1) * size + (hi - first));
        rt::BufferView av(all, PyBUF_C_CONTIGUOUS), zv(z, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
        for (std::size_t q = 0; q < k; ++q) {
            std::copy(av.data<double>() + q * size + (lo - first), av.data<double>() + q * size + (hi - first),
                      zv.data<double>() + q * rows + (lo - start));
        }
    }
    return z;
}

// x with column c alone noisy: x + scale * z, as noise_sensitivity writes it.
py::object feature_copy(rt::Scope& s, const py::object& x, const py::object& z, std::size_t q, std::size_t c,
                        double scale) {
    py::object out = x.attr("copy")();
    rt::BufferView xv(aligned(x), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT), ov(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE), zv(aligned(z), PyBUF_C_CONTIGUOUS);
    const std::size_t rows = static_cast<std::size_t>((*xv).shape[0]);
    const std::ptrdiff_t item = (*xv).itemsize, stride = (*xv).strides[0];
    const char* x0 = static_cast<const char*>((*xv).buf) + static_cast<std::ptrdiff_t>(c) * item;
    char* o0 = static_cast<char*>((*ov).buf) + static_cast<std::ptrdiff_t>(c) * item;
    rt::NoGil nogil;
    compute::noisy_column(x0, stride, o0, stride, rows, zv.data<double>() + q * rows, sizeof(double), scale, item == 4);
    (void)s;
    return out;
}

// x plus scale times z on the perturbed columns, as the numpy path writes it.
// Into out (x's shape and dtype), which it returns.
py::object noisy_block(const py::object& x, const py::object& z, const std::vector<std::size_t>& cols,
                       const std::vector<double>& scale, const py::object& out) {
    rt::BufferView xv(aligned(x), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT), ov(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE), zv(aligned(z), PyBUF_C_CONTIGUOUS);
    const std::size_t rows = static_cast<std::size_t>((*xv).shape[0]), width = static_cast<std::size_t>((*xv).shape[1]);
    rt::NoGil nogil;
    if ((*xv).itemsize == 8) {
        compute::noisy_rows(xv.data<double>(), ov.data<double>(), rows, width, cols.data(), cols.size(),
                            zv.data<double>(), scale.data());
    } else {
        compute::noisy_rows(xv.data<float>(), ov.data<float>(), rows, width, cols.data(), cols.size(),
                            zv.data<double>(), scale.data());
    }
    return out;
}

// X's block as the kernels read it: float32 or float64, C order.
py::object kernel_block(rt::Scope& s, const py::object& x) {
    py::object np = s.g("np");
    py::object dtype = x.attr("dtype");
    const bool kept = dtype.attr("kind").cast<std::string>() == "f" && (rt::eq(dtype.attr("itemsize"), py::int_(8)) ||
                                                                        rt::eq(dtype.attr("itemsize"), py::int_(4)));
    return np.attr("ascontiguousarray")(x, "dtype"_a = kept ? np.attr("dtype")(dtype).attr("newbyteorder")("=")
                                                            : np.attr("dtype")("float64"));
}

}  // namespace

BlockState block_state_of(rt::Scope& s, py::object x, const py::object& y, const py::object& w, std::size_t at,
                          const DaskJob& sp) {
    // The baseline scores X's block as given, as the numpy path scores X.
    const py::object given = x;
    const KernelBlock kb = frame_kernel(s, x, sp.cols);  // a pandas partition: its perturbed columns
    x = kb.frame ? kb.x : kernel_block(s, x);
    const std::vector<std::size_t>& cols = kb.frame ? kb.cols : sp.cols;
    const Plan plan = block_plan(s, sp, y);
    const std::size_t rows = plan.in.n;
    BlockState st = BlockState::empty(s, sp, rows);
    st.y = sp.classifier ? py::object(py::none()) : plan.y_num.array;  // read only, as the plan reads it
    st.w = block_weights(s, w, given);
    if (!st.sk.is_none() && !st.w.is_none() && rt::truth(rt::compare(st.w, py::float_(0.0), Py_LT).attr("any")())) {
        rt::raise(PyExc_ValueError, "roc_auc on Dask input takes non-negative sample weights: with a negative weight "
                                    "scikit-learn's ROC curve need not be monotonic (its roc_auc then gives NaN or "
                                    "raises), so pass X as a numpy array or pandas DataFrame to score it as "
                                    "scikit-learn does.");
    }
    const std::size_t k = sp.cols.size();
    py::object z = sp.per_feature ? feature_draw(s, sp.seed, sp.repeat, at, rows, sp.n, k) : py::object(py::none());
    // The levels' copies are written, one after another, into one array; each
    // repeat's draw is made once, for its levels (which follow each other).
    py::object into = sp.clean || sp.per_feature ? py::object(py::none()) : py::object(s.g("np").attr("empty_like")(x));
    for (std::size_t l = 0; l < sp.levels(); ++l) {
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        if (!into.is_none() && (l == 0 || sp.repeat_of(l) != sp.repeat_of(l - 1))) {
            z = py::none();
            z = block_draw(s, sp.seed, sp.repeat_of(l), at, rows, sp.n, k);
        }
        py::object copy = sp.clean ? given
                          : sp.per_feature ? feature_copy(s, x, z, l, cols[l], sp.scale[0][l])
                                           : noisy_block(x, z, cols, sp.scale[l], into);
        if (kb.frame) copy = frame_block_copy(s, given, copy, sp, l);
        for (std::size_t m = 0; m < sp.models.size(); ++m) model_rows(s, plan, m, copy, l * sp.models.size() + m, st);
    }
    return st;
}

namespace {

// _dask_block_state(x, y, w, start, job): the keys and columns of every
// copy (level x model) of one block.
py::object block_state(rt::Scope& s, py::object x, py::object y, py::object w, py::object start, py::object job) {
    return block_state_of(s, x, y, w, start.cast<std::size_t>(), DaskJob::from(job)).tuple();
}

py::object parts_tuple(rt::Scope& s, const compute::PairwiseParts& p, std::size_t count) {
    std::vector<double> terms;
    std::vector<std::int64_t> lengths;
    for (const auto& piece : p.terms) {
        terms.insert(terms.end(), piece.begin(), piece.end());
        lengths.push_back(static_cast<std::int64_t>(piece.size()));
    }
    auto ints = [&](const std::vector<std::size_t>& v) {
        return array_of(s, std::vector<std::int64_t>(v.begin(), v.end()), "int64");
    };
    return py::make_tuple(ints(p.lo), ints(p.hi), array_of(s, p.sum, "float64"), ints(p.leaf), ints(p.at),
                          array_of(s, lengths, "int64"), array_of(s, terms, "float64"), count);
}

// _dask_column_parts(x, start, n, cols, mean): per column, the pairwise-sum
// parts of its values (mean None) or of its squared deviations from mean,
// NaN cells as 0, and its count of other cells: np.nanstd's two sums.
py::object column_parts(rt::Scope& s, py::object x, py::object start, py::object n, py::object cols, py::object mean) {
    py::object np = s.g("np");
    const KernelBlock kb = frame_kernel(s, x, cols.cast<std::vector<std::size_t>>());
    x = np.attr("ascontiguousarray")(kb.frame ? kb.x : kernel_block(s, x), "dtype"_a = np.attr("float64"));
    rt::BufferView xv(aligned(x), PyBUF_C_CONTIGUOUS);
    const std::size_t rows = static_cast<std::size_t>((*xv).shape[0]), width = static_cast<std::size_t>((*xv).shape[1]);
    const std::size_t a = start.cast<std::size_t>(), total = n.cast<std::size_t>();
    const std::vector<std::size_t> columns = kb.frame ? kb.cols : cols.cast<std::vector<std::size_t>>();
    py::list out;
    for (std::size_t q = 0; q < columns.size(); ++q) {
        std::vector<double> t(rows);
        std::size_t count = 0;
        const double avg = mean.is_none() ? 0.0 : py::list(mean)[q].cast<double>();
        for (std::size_t i = 0; i < rows; ++i) {
            const double v = xv.data<double>()[i * width + columns[q]];
            const bool nan = std::isnan(v);
            count += !nan;
            const double d = v - avg;
            t[i] = nan ? 0.0 : (mean.is_none() ? v : d * d);
        }
        compute::PairwiseParts parts;
        compute::pairwise_parts(t.data(), a, a + rows, total, parts);
        out.append(parts_tuple(s, parts, count));
    }
    return std::move(out);
}

}  // namespace

py::object make_dask_tasks(const rt::Module& m) {
    py::list tasks;
    tasks.append(m.function({"_dask_block_state", {"x", "y", "w", "start", "job"}, py::tuple(),
                             "One block's noisy copies, scored (internal to noise_robustness on Dask input).", 20},
                            block_state));
    tasks.append(m.function({"_dask_column_parts", {"x", "start", "n", "cols", "mean"}, py::tuple(),
                             "A block's parts of np.nanstd's sums (internal to noise_robustness on Dask input).", 120},
                            column_parts));
    for (auto f : make_dask_merges(m)) tasks.append(f);
    for (auto f : make_dask_bracket_tasks(m)) tasks.append(f);
    for (auto f : make_dask_auc_tasks(m)) tasks.append(f);
    return py::object(std::move(tasks));
}

}  // namespace inspection
