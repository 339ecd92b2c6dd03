/*
 * Noisy copies of a numeric table are built here and put into the form each model takes. prepare
 * fills a Plan from the caller's arguments, and allow_finite_copies may then set flags on its
 * models; the rest reads the Plan as const. One path writes a whole copy at a time (draw,
 * noisy_copy), the other keeps one working copy and changes a column per call (working_copy,
 * feature_streams, perturb_feature). Block streams remember their position, so the order of reads
 * decides which noise a cell gets. run_repeats spreads the work over threads, and long loops drop
 * the GIL between signal checks.
 */
#include "inspection/engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "compute/noise_column.hpp"
#include "compute/noise_copy.hpp"
#include "compute/noise_rows.hpp"
#include "inspection/scoring.hpp"

namespace inspection {

using namespace pybind11::literals;

// A Generator or RandomState is advanced by one draw here, so a second call with the same object
// gives another seed. Call it once per run and keep the result.
py::object seed_of(rt::Scope& s, const py::object& random_state) {
    py::object np = s.g("np");
    py::object random = np.attr("random");
    if (random_state.is_none()) return random.attr("SeedSequence")().attr("entropy");
    if (py::isinstance(random_state, random.attr("Generator"))) {
        // The upper bound is exclusive and one past the largest int64, so it is built as a Python
        // int: seeds run from 0 to 2^63 - 1.
        return py::int_(random_state.attr("integers")(0, py::int_(1).attr("__lshift__")(63)));
    }
    if (py::isinstance(random_state, random.attr("RandomState"))) {
        return py::int_(random_state.attr("randint")(0, np.attr("iinfo")(np.attr("int32")).attr("max")));
    }
    return py::int_(random_state);
}

namespace {

// X passes scikit-learn's own finiteness check.
bool passes_finite_check(const py::object& base) {
    try {
        py::module_::import("sklearn.utils").attr("assert_all_finite")(base);
        return true;
    } catch (py::error_already_set& e) {
        // A ValueError is the check's way of saying NaN, inf or too large; anything else is a real
        // failure and goes on to the caller.
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// The model holds no other estimator (a Pipeline's later steps, a
// meta-estimator's inner one) whose behaviour a finite input could change.
bool holds_no_estimator(const py::object& est) {
    // Without get_params there is no way to look inside the model, so the cautious answer is
    // given.
    if (!py::hasattr(est, "get_params")) return false;
    py::dict params = est.attr("get_params")("deep"_a = true);
    for (auto item : params) {
        py::handle v = item.second;
        // A class passed as a parameter has a fit attribute too, but it is not an estimator
        // instance, so it is passed over before the test below.
        if (PyType_Check(v.ptr())) continue;
        if (py::hasattr(v, "fit") || py::hasattr(v, "get_params")) return false;
    }
    return true;
}

// The copies cannot hold NaN or inf, nor overflow.
bool copies_finite(rt::Scope& s, const Plan& plan, double top_level) {
    const Inputs& in = plan.in;
    // An empty X has no maximum to take further down, and with no perturbed feature there is no
    // noise to bound.
    if (in.frame || in.n == 0 || plan.k == 0) return false;
    for (auto& f : in.features) if (f.kind != NoiseKind::gaussian) return false;
    double top_sd = 0;
    for (double v : in.sd) top_sd = std::max(top_sd, v);
    // With a top level of 0.5 and a largest sd of 2, the spread is 40 * 0.5 * 2 = 40, so values up
    // to 100 in magnitude are bounded by 140.
    const double spread = 40.0 * top_level * top_sd;
    // The cheap test on the spread comes first; the second one scans the whole of X.
    if (!std::isfinite(spread) || !passes_finite_check(in.base)) return false;
    py::object np = s.g("np");
    const double top_x = py::float_(np.attr("max")(np.attr("abs")(in.base))).cast<double>();
    const double largest = py::float_(np.attr("finfo")(in.base.attr("dtype")).attr("max")).cast<double>();
    // The sum is taken in double, so a float32 X is compared with its own largest value without
    // overflowing first. For float64 an overflow gives inf, which fails the comparison.
    return top_x + spread < largest;
}

}  // namespace

void allow_finite_copies(rt::Scope& s, Plan& plan, double top_level) {
    bool any = false;
    for (auto& m : plan.models) any = any || holds_no_estimator(m.est);
    // The models are asked before the data, so X is not scanned when no model could use the
    // answer. On this return every assume_finite stays as it was.
    if (!any || !copies_finite(s, plan, top_level)) return;
    // Decided model by model: beside a plain classifier that gets true, a Pipeline in the same
    // plan gets false.
    for (auto& m : plan.models) m.assume_finite = holds_no_estimator(m.est);
}

// The order matters: read_table fills plan.in before choose_features adds to it, and plan.k is
// counted from the chosen positions. Errors from an earlier step surface before any later work is
// done.
void prepare(rt::Scope& s, Plan& plan, const py::object& estimator, const py::object& X,
             const py::object& y, const py::object& features, const py::object& sample_weight,
             const py::object& scoring, const py::object& sample_loss, const char* caller) {
    py::object np = s.g("np");
    Inputs& in = plan.in;
    // The models, each checked to be fitted.
    const Named named = named_models(s, estimator, caller);

    read_table(s, in, X);
    // None is kept as it is, since asarray would turn it into a zero-dimensional object array;
    // check_consistent_length skips None but has no length to read from such an array.
    py::object y_arr = y.is_none() ? py::object(py::none()) : py::object(np.attr("asarray")(y));
    if (sample_weight.is_none()) s.g("check_consistent_length")(X, y_arr);
    else s.g("check_consistent_length")(X, y_arr, sample_weight);
    std::vector<py::object> estimators;
    for (auto& [name, est] : named) estimators.push_back(est);
    choose_features(s, in, estimators, features, caller);
    plan.k = in.pos.size();

    // y, the weights, the models and their scorers.
    prepare_models(s, plan, named, X, y_arr, sample_weight, scoring, sample_loss);
}

py::object draw(rt::Scope& s, const Plan& plan, std::size_t r, const py::object& into) {
    py::object np = s.g("np");
    py::object z = into.is_none() ? py::object(np.attr("empty")(py::make_tuple(plan.in.n, plan.k), "dtype"_a = np.attr("float64")))
                                  : into;
    // With n = 70000 and k = 3, block 0 fills 65536 rows and block 1 the other 4464, starting at
    // item 65536 * 3 = 196608. Each block has a stream of its own, so its values do not depend on
    // the blocks before it.
    for (std::size_t b = 0, start = 0; start < plan.in.n; ++b, start += kBlockRows) {
        const std::size_t rows = std::min(plan.in.n - start, kBlockRows);
        BlockStream(s, plan, r, b).fill(z, start * plan.k, rows * plan.k);
    }
    return z;
}

// These streams have the same (r, b) keys as draw's, but there a block is read row by row and here
// feature by feature. For k above 1 the same numbers therefore land in different cells, and the
// two paths give different copies for one seed.
FeatureStreams feature_streams(rt::Scope& s, const Plan& plan, std::size_t r) {
    FeatureStreams streams;
    for (std::size_t b = 0, start = 0; start < plan.in.n; ++b, start += kBlockRows) streams.emplace_back(s, plan, r, b);
    return streams;
}

namespace {

// Rows [start, start + rows) of a noisy copy: base's rows plus the scaled
// noise z (rows x k). Touches nothing of Python's (run without the GIL).
void copy_rows(const Plan& plan, const rt::BufferView& xv, const rt::BufferView& ov, const double* z, std::size_t start,
               std::size_t rows, const std::vector<double>& scale) {
    const std::size_t cols = static_cast<std::size_t>((*xv).ndim > 1 ? (*xv).shape[1] : 1);
    const std::ptrdiff_t rs = (*xv).strides[0], cs = (*xv).strides[1];
    const char* xp = static_cast<const char*>((*xv).buf) + static_cast<std::ptrdiff_t>(start) * rs;
    const std::ptrdiff_t item = (*xv).itemsize;
    // True when the rows lie packed one after another: five float64 columns need strides of 8 and
    // 40 bytes. A Fortran-ordered or sliced base fails this and takes the strided kernels below.
    const bool c_order = cs == item && rs == item * static_cast<std::ptrdiff_t>(cols);
    // The item size alone tells double from float, so base has to hold one of these two types.
    if (c_order && item == 8) {
        compute::noisy_rows(reinterpret_cast<const double*>(xp), ov.data<double>() + start * cols, rows, cols,
                            plan.in.kernel_cols.data(), plan.k, z, scale.data());
    } else if (c_order) {
        compute::noisy_rows(reinterpret_cast<const float*>(xp), ov.data<float>() + start * cols, rows, cols,
                            plan.in.kernel_cols.data(), plan.k, z, scale.data());
    } else if ((*xv).itemsize == 4) {
        // Here the source is walked by its byte strides, while the destination is still C-ordered,
        // which is why its offset stays start * cols.
        compute::noisy_copy(xp, rs, cs, ov.data<float>() + start * cols, rows, cols, plan.in.kernel_cols.data(),
                            plan.k, z, scale.data());
    } else {
        compute::noisy_copy(xp, rs, cs, ov.data<double>() + start * cols, rows, cols, plan.in.kernel_cols.data(),
                            plan.k, z, scale.data());
    }
}


// The copy from repeat r's whole draw z, without the GIL, taken again (and
// signals checked) every kUnlockedRows rows.
void copy_with_draw(const Plan& plan, const rt::BufferView& xv, const rt::BufferView& ov, const py::object& z,
                    const std::vector<double>& scale) {
    rt::BufferView zv(z, PyBUF_C_CONTIGUOUS);
    for (std::size_t start = 0; start < plan.in.n; start += kUnlockedRows) {
        const std::size_t rows = std::min(plan.in.n - start, kUnlockedRows);
        {
            // The inner scope ends before the signal check, because PyErr_CheckSignals needs the
            // GIL.
            rt::NoGil nogil;
            copy_rows(plan, xv, ov, zv.data<double>() + start * plan.k, start, rows, scale);
        }
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

// The copy with each block's noise drawn again from its stream, a few rows
// at a time into one small scratch; without noise (every scale 0, so that
// each value gets 0.0 + 0 * z = +0.0 whatever the finite z) none is drawn.
void copy_drawing_again(rt::Scope& s, const Plan& plan, const rt::BufferView& xv, const rt::BufferView& ov,
                        std::size_t r, const std::vector<double>& scale) {
    py::object np = s.g("np");
    const std::size_t n = plan.in.n, k = plan.k;
    // An empty scale also counts as silent, so k = 0 opens no stream.
    const bool silent = std::all_of(scale.begin(), scale.end(), [](double v) { return v == 0.0; });
    // A silent pass never fills the scratch yet still reads it, so it has to start as zeros:
    // leftover NaN or inf times 0 would give NaN.
    py::object scratch = np.attr(silent ? "zeros" : "empty")(py::make_tuple(std::min(n, kScratchRows), k),
                                                             "dtype"_a = np.attr("float64"));
    rt::BufferView zv(scratch, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    double* z = zv.data<double>();
    for (std::size_t b = 0, start = 0; start < n; ++b, start += kBlockRows) {
        const std::size_t end = std::min(n, start + kBlockRows);
        if (silent) {
            rt::NoGil nogil;
            for (std::size_t t = start; t < end; t += kScratchRows) {
                copy_rows(plan, xv, ov, z, t, std::min(end - t, kScratchRows), scale);
            }
        } else {
            BlockStream stream(s, plan, r, b);
            const bool native = stream.native();
            // A numpy stream needs the GIL for every fill, so each turn of this loop handles one
            // tile of at most 4096 rows. A native stream does all of the block's tiles, 16 in a
            // full one, in a single turn.
            for (std::size_t t = start; t < end;) {
                // Native streams: a whole block without the GIL.
                const std::size_t stop = native ? end : std::min(end, t + kScratchRows);
                if (!native) stream.fill(scratch, 0, (stop - t) * k);
                rt::NoGil nogil;
                for (; t < stop; t += kScratchRows) {
                    const std::size_t rows = std::min(stop - t, kScratchRows);
                    // Tiles are filled in row order with rows * k values each, so together they
                    // hold what draw writes for the block. A copy made this way has the same noise
                    // as one made from a kept z.
                    if (native) stream.fill_native(z, rows * k);
                    copy_rows(plan, xv, ov, z, t, rows, scale);
                }
            }
        }
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

}  // namespace

// With z given, r is not read, so the caller must pass the draw of the right repeat. For array
// input the result is `into` itself when one is given, and the next call with it overwrites this
// copy.
py::object noisy_copy(rt::Scope& s, const Plan& plan, const py::object& z, const std::vector<double>& scale,
                      std::size_t r, const py::object& into) {
    py::object np = s.g("np");
    const Inputs& in = plan.in;
    py::object out = into.is_none() ? py::object(np.attr("empty")(in.base.attr("shape"), "dtype"_a = in.base.attr("dtype")))
                                    : into;
    {
        // The views live in their own scope, so both buffers are released before out is returned
        // or its columns are handed to pandas.
        rt::BufferView xv(in.base, PyBUF_STRIDES | PyBUF_FORMAT), ov(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
        if (!z.is_none()) copy_with_draw(plan, xv, ov, z, scale);
        else copy_drawing_again(s, plan, xv, ov, r, scale);
    }
    if (!in.frame) return out;
    py::object frame = frame_copy(s, in.X);
    // For a frame, column p of out belongs to the column at in.pos[p] of X. The columns not
    // perturbed come from frame_copy unchanged.
    for (std::size_t p = 0; p < plan.k; ++p) {
        py::object name = py::list(in.X.attr("columns"))[in.pos[p]];
        frame.attr("__setitem__")(name, out[py::make_tuple(rt::colon(), py::int_(p))]);
    }
    return frame;
}

py::object frame_copy(rt::Scope& s, const py::object& frame) {
    // pandas 3 always copies on write; pandas 2 when its option says so.
    py::object pd = s.g("pd");
    const std::string version = py::str(pd.attr("__version__")).cast<std::string>();
    // atoi stops at the first dot, so "2.2.3" gives 2 and "3.0.1" gives 3.
    bool on_write = std::atoi(version.c_str()) >= 3;
    // Compared with True rather than tested for truth, since pandas 2 also accepts the string
    // "warn" here, which does not turn copy-on-write on.
    if (!on_write) on_write = rt::truth(rt::compare_eq(pd.attr("get_option")("mode.copy_on_write"), py::bool_(true)));
    return frame.attr("copy")("deep"_a = !on_write);
}

py::object own_input(rt::Scope& s, const Plan& plan, const py::object& copy) {
    if (plan.in.frame) return frame_copy(s, copy);
    // asarray may return the very same array, so a new view is taken: clearing the flag on it
    // leaves the copy itself writable for the next round of noise.
    py::object view = s.g("np").attr("asarray")(copy).attr("view")();
    view.attr("flags").attr("writeable") = py::bool_(false);
    return view;
}

// Without names the model goes by position and gets an array. When the names already match in
// order the frame comes back uncopied; otherwise indexing by names reorders the columns and drops
// those the model does not know.
py::object frame_input(rt::Scope& s, const py::object& names_in, const py::object& frame) {
    if (names_in.is_none()) return s.g("np").attr("asarray")(frame);
    py::list have(frame.attr("columns"));
    if (rt::eq(have, names_in)) return frame;
    return frame.attr("__getitem__")(names_in);
}

py::object model_input(rt::Scope& s, const Model& m, const Plan& plan, const py::object& copy) {
    if (plan.in.frame) return frame_input(s, m.names_in, copy);
    // A model fitted with feature names gets them back on array input too, as scikit-learn warns
    // when they are absent.
    if (!m.names_in.is_none()) return s.g("pd").attr("DataFrame")(copy, "columns"_a = m.names_in);
    return copy;
}

}  // namespace inspection

namespace inspection {

using namespace pybind11::literals;

namespace {

// tile(start, rows) over rows [0, n), kScratchRows at a time, each tile's
// noise first read from its block's stream into z (scratch's data). Native
// streams are read without the GIL, taken again (and signals checked) every
// kUnlockedRows rows; numpy's streams are read with it, tile by tile.
template <class Tile>
void noise_pass(FeatureStreams& streams, std::size_t n, double* z, const py::object& scratch, Tile&& tile) {
    bool native = true;
    // A single numpy stream sends the whole pass down the branch that holds the GIL for filling.
    for (const BlockStream& st : streams) native = native && st.native();
    for (std::size_t start = 0; start < n; start += kUnlockedRows) {
        const std::size_t end = std::min(n, start + kUnlockedRows);
        if (native) {
            rt::NoGil nogil;
            for (std::size_t t = start; t < end; t += kScratchRows) {
                const std::size_t rows = std::min(end - t, kScratchRows);
                // Tiles start at multiples of 4096, so each lies in one block: t = 69632 reads
                // from block 1. Each stream goes on from where the last tile, or the last feature,
                // left it.
                streams[t / kBlockRows].fill_native(z, rows);
                tile(t, rows);
            }
        } else {
            for (std::size_t t = start; t < end; t += kScratchRows) {
                const std::size_t rows = std::min(end - t, kScratchRows);
                streams[t / kBlockRows].fill(scratch, 0, rows);
                rt::NoGil nogil;
                tile(t, rows);
            }
        }
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

}  // namespace

py::object working_copy(rt::Scope& s, const Plan& plan) {
    if (plan.in.frame) return frame_copy(s, plan.in.X);
    // The copy is forced even when base is already C-ordered, because perturb_feature writes into
    // it while still reading clean values from base.
    return s.g("np").attr("array")(plan.in.base, "order"_a = "C", "copy"_a = true);
}

// Each call takes the next n values from the streams whatever q is, so features must be visited in
// ascending q, with skipped ones read past first. The noise is added to base's values, not to the
// working copy's, so calls do not pile up noise.
void perturb_feature(rt::Scope& s, const Plan& plan, const py::object& work, std::size_t q,
                     FeatureStreams& streams, const py::object& scratch, double scale, std::ptrdiff_t restore) {
    const Inputs& in = plan.in;
    py::object np = s.g("np");
    // A frame's columns are replaced whole, so the restore is done up front and cannot share the
    // tile loop below.
    if (in.frame && restore >= 0) restore_feature(s, plan, work, static_cast<std::size_t>(restore));
    const std::size_t c = in.kernel_cols[q];
    py::object col = in.frame ? np.attr("empty")(in.n, "dtype"_a = np.attr("float64")) : py::object(work);
    {
        rt::BufferView xv(in.base, PyBUF_STRIDES | PyBUF_FORMAT), zv(scratch, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE),
            ov(col, PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE);
        const bool single = (*xv).itemsize == 4;
        const std::ptrdiff_t xs = (*xv).strides[0], os = in.frame ? (*xv).itemsize : (*ov).strides[0];
        const char* x0 = static_cast<const char*>((*xv).buf) + static_cast<std::ptrdiff_t>(c) * (*xv).strides[1];
        char* o0 = static_cast<char*>((*ov).buf) + (in.frame ? 0 : static_cast<std::ptrdiff_t>(c) * (*ov).strides[1]);
        double* z = zv.data<double>();
        // The clean column put back in the same pass, tile by tile, so that
        // each tile's cache lines are read and written once for both.
        const bool fused = !in.frame && restore >= 0;
        // When nothing is restored in the loop, back is 0 and the two pointers made from it are
        // never read.
        const std::ptrdiff_t back = fused ? static_cast<std::ptrdiff_t>(in.kernel_cols[static_cast<std::size_t>(restore)]) : 0;
        const char* xb = static_cast<const char*>((*xv).buf) + back * (*xv).strides[1];
        char* ob = static_cast<char*>((*ov).buf) + (fused ? back * (*ov).strides[1] : 0);
        auto tile = [&](std::size_t start, std::size_t rows) {
            const auto at = static_cast<std::ptrdiff_t>(start);
            // Clean values go in before the noise, so if restore equals q the column still ends up
            // noisy. Offsets are in bytes, row number times stride.
            if (fused) compute::clean_column(xb + at * xs, xs, ob + at * os, os, rows, single);
            compute::noisy_column(x0 + at * xs, xs, o0 + at * os, os, rows, z, sizeof(double), scale, single);
        };
        // A few rows at a time, each block's stream read on where it stopped.
        noise_pass(streams, in.n, z, scratch, tile);
    }
    // Assigned by name once the buffer views are gone.
    if (in.frame) work.attr("__setitem__")(py::list(in.X.attr("columns"))[in.pos[q]], col);
}

void restore_feature(rt::Scope& s, const Plan& plan, const py::object& work, std::size_t q) {
    (void)s;
    const Inputs& in = plan.in;
    if (in.frame) {
        py::object name = py::list(in.X.attr("columns"))[in.pos[q]];
        work.attr("__setitem__")(name, in.X.attr("__getitem__")(name));
        return;
    }
    const std::size_t c = in.kernel_cols[q];
    rt::BufferView xv(in.base, PyBUF_STRIDES | PyBUF_FORMAT), ov(work, PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE);
    const char* xp = static_cast<const char*>((*xv).buf) + static_cast<std::ptrdiff_t>(c) * (*xv).strides[1];
    char* op = static_cast<char*>((*ov).buf) + static_cast<std::ptrdiff_t>(c) * (*ov).strides[1];
    // Declared after the views so that it is destroyed first: the GIL is held again by the time
    // the buffers are released.
    rt::NoGil nogil;
    compute::clean_column(xp, (*xv).strides[0], op, (*ov).strides[0], in.n, (*xv).itemsize == 4);
}

void run_repeats(rt::Scope& s, const py::object& task, std::size_t R, const py::object& n_jobs,
                 progress_hook::Bar& bar) {
    // No more threads than tasks or the machine's cores.
    const py::int_ jobs(std::min(threads_for(s, n_jobs), std::max<std::size_t>(R, 1)));
    // sharedmem keeps the tasks in this process, so they can write into arrays they share. The
    // generator hands results over in the order of submission, so the bar moves while later tasks
    // still run, and a task's exception surfaces in the loop below.
    py::object parallel = s.g("Parallel")("n_jobs"_a = jobs, "require"_a = "sharedmem", "return_as"_a = "generator");
    py::object delayed = s.g("delayed")(task);
    py::list calls;
    for (std::size_t r = 0; r < R; ++r) calls.append(delayed(py::int_(r)));
    // A task that returns a count advances the bar by it, any other by one.
    for (auto done : parallel(calls)) {
        bar.update(py::isinstance<py::int_>(done) ? done.cast<Py_ssize_t>() : 1);
    }
}

}  // namespace inspection
