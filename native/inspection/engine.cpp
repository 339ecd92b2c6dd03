#include "inspection/engine.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include "compute/noise_column.hpp"
#include "compute/noise_copy.hpp"
#include "compute/noise_rows.hpp"
#include "inspection/scoring.hpp"

namespace inspection {

using namespace pybind11::literals;

View::View(const py::handle& obj, int flags) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, flags) < 0) throw py::error_already_set();
}

namespace {

py::object float64_array(rt::Scope& s, const py::object& v) {
    py::object np = s.g("np");
    return np.attr("ascontiguousarray")(v, "dtype"_a = np.attr("float64"));
}

std::vector<double> doubles(rt::Scope& s, const py::object& v) {
    py::object a = float64_array(s, v);
    View view(a, PyBUF_C_CONTIGUOUS);
    const double* p = view.data<double>();
    return std::vector<double>(p, p + (*view).len / static_cast<Py_ssize_t>(sizeof(double)));
}

}  // namespace

py::object seed_of(rt::Scope& s, const py::object& random_state) {
    py::object np = s.g("np");
    py::object random = np.attr("random");
    if (random_state.is_none()) return random.attr("SeedSequence")().attr("entropy");
    if (py::isinstance(random_state, random.attr("Generator"))) {
        return py::int_(random_state.attr("integers")(0, py::int_(1).attr("__lshift__")(63)));
    }
    if (py::isinstance(random_state, random.attr("RandomState"))) {
        return py::int_(random_state.attr("randint")(0, np.attr("iinfo")(np.attr("int32")).attr("max")));
    }
    return py::int_(random_state);
}

void prepare(rt::Scope& s, Plan& plan, const py::object& estimator, const py::object& X,
             const py::object& y, const py::object& features, const py::object& sample_weight,
             const py::object& scoring, const py::object& sample_loss, const char* caller) {
    py::object np = s.g("np");
    py::object pd = s.g("pd");
    Inputs& in = plan.in;
    // The models, each checked to be fitted.
    const Named named = named_models(s, estimator, caller);

    in.X = X;
    in.frame = py::isinstance(X, pd.attr("DataFrame"));
    py::object values = in.frame ? py::object(X) : np.attr("asarray")(X);
    if (!in.frame && rt::length(values.attr("shape")) != 2) {
        rt::raise(PyExc_ValueError, "Expected a 2D array, got an array of shape " +
                                        py::str(values.attr("shape")).cast<std::string>() + " instead.");
    }
    py::object y_arr = np.attr("asarray")(y);
    if (sample_weight.is_none()) s.g("check_consistent_length")(X, y_arr);
    else s.g("check_consistent_length")(X, y_arr, sample_weight);
    in.n = py::len(X);
    const std::size_t cols = py::int_(values.attr("shape")[py::int_(1)]).cast<std::size_t>();

    // Column names: the frame's, else the first model's feature_names_in_.
    py::object names = py::none();
    if (in.frame) names = py::list(X.attr("columns"));
    else {
        for (auto& [name, est] : named) {
            if (py::hasattr(est, "feature_names_in_") && rt::length(est.attr("feature_names_in_")) == static_cast<Py_ssize_t>(cols)) {
                names = py::list(est.attr("feature_names_in_"));
                break;
            }
        }
    }
    in.names_all = names;
    py::list shown;
    for (std::size_t c = 0; c < cols; ++c) {
        shown.append(names.is_none() ? py::str("x" + std::to_string(c)) : py::str(py::list(names)[c]));
    }
    // Numeric columns.
    std::vector<bool> numeric(cols, true);
    if (in.frame) {
        py::object api = pd.attr("api").attr("types");
        py::list dtypes(X.attr("dtypes"));
        for (std::size_t c = 0; c < cols; ++c) {
            py::object dt = dtypes[c];
            numeric[c] = rt::truth(api.attr("is_numeric_dtype")(dt)) && !rt::truth(api.attr("is_bool_dtype")(dt));
        }
    } else {
        py::object kind = values.attr("dtype").attr("kind");
        const std::string k = kind.cast<std::string>();
        if (k != "f" && k != "i" && k != "u") {
            rt::raise(PyExc_ValueError, std::string("X of ") + caller + " must hold real numbers; its dtype is " +
                                            py::str(values.attr("dtype")).cast<std::string>() + ".");
        }
    }
    // The perturbed features.
    if (features.is_none()) {
        for (std::size_t c = 0; c < cols; ++c) if (numeric[c]) in.pos.push_back(c);
    } else {
        py::list wanted = py::isinstance<py::str>(features) ? rt::list(features) : py::list(features);
        for (auto f : wanted) {
            std::size_t c = cols;
            if (py::isinstance<py::str>(f)) {
                for (std::size_t i = 0; i < cols; ++i) if (rt::eq(shown[i], f)) { c = i; break; }
                if (c == cols) {
                    py::list close = s.g("difflib").attr("get_close_matches")(f, shown);
                    std::string msg = "Unknown feature " + py::repr(f).cast<std::string>() + ".";
                    if (py::len(close)) {
                        std::string opts;
                        for (std::size_t i = 0; i < py::len(close); ++i) {
                            opts += (i ? ", " : "") + py::repr(close[i]).cast<std::string>();
                        }
                        msg = "Unknown feature " + py::repr(f).cast<std::string>() + ". Did you mean " + opts + "?";
                    }
                    rt::raise(PyExc_ValueError, msg);
                }
            } else if (rt::truth(s.g("isinstance")(f, s.g("Integral"))) &&
                       !rt::truth(s.g("isinstance")(f, py::make_tuple(s.g("bool"), s.g("np").attr("bool_"))))) {
                // Positions as Python or numpy integers.
                // Clipped when past Py_ssize_t's range, and so out of range below.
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
            if (!numeric[c]) {
                rt::raise(PyExc_ValueError, "Feature " + py::repr(shown[c]).cast<std::string>() +
                                                " is not numeric (dtype " + py::str(py::list(X.attr("dtypes"))[c]).cast<std::string>() +
                                                "); only numeric features can be perturbed.");
            }
            for (std::size_t q : in.pos) if (q == c) rt::raise(PyExc_ValueError, "Feature " + py::repr(shown[c]).cast<std::string>() + " is given twice.");
            in.pos.push_back(c);
        }
    }
    if (in.pos.empty()) rt::raise(PyExc_ValueError, std::string("No numeric feature to perturb in X of ") + caller + ".");
    for (std::size_t c : in.pos) in.feature_names.append(shown[c]);
    plan.k = in.pos.size();

    // What the kernel reads.
    if (in.frame) {
        py::list cols_sel;
        for (std::size_t c : in.pos) cols_sel.append(py::list(X.attr("columns"))[c]);
        in.base = X.attr("__getitem__")(cols_sel).attr("to_numpy")("dtype"_a = np.attr("float64"));
        in.base = np.attr("ascontiguousarray")(in.base);
        for (std::size_t p = 0; p < plan.k; ++p) in.kernel_cols.push_back(p);
    } else {
        const std::string k = values.attr("dtype").attr("kind").cast<std::string>();
        const std::size_t size = values.attr("dtype").attr("itemsize").cast<std::size_t>();
        // The kernels read native, aligned items: a byte-swapped or unaligned
        // X is read through a copy of its own dtype in native order.
        if (k != "f" || (size != 8 && size != 4)) {
            in.base = values.attr("astype")(np.attr("float64"));
        } else if (rt::truth(values.attr("dtype").attr("isnative")) && rt::truth(values.attr("flags").attr("aligned"))) {
            in.base = values;
        } else {
            in.base = np.attr("require")(values, values.attr("dtype").attr("newbyteorder")("="), "A");
        }
        in.kernel_cols = in.pos;
    }
    // Column by column, each as one contiguous float64 array: the numbers of
    // nanstd over the columns taken together (whose copy is column-major),
    // without a copy of every column at once.
    py::list per_column;
    for (std::size_t c : in.kernel_cols) {
        py::object col = np.attr("ascontiguousarray")(in.base[py::make_tuple(rt::colon(), py::int_(c))]);
        per_column.append(np.attr("nanstd")(col.attr("astype")(np.attr("float64"), "copy"_a = false)));
    }
    py::object sd = np.attr("asarray")(per_column, "dtype"_a = np.attr("float64"));
    in.sd = doubles(s, np.attr("nan_to_num")(sd, "nan"_a = 0.0));

    // y, the weights, the models and their scorers.
    prepare_models(s, plan, named, X, y_arr, sample_weight, scoring, sample_loss);
}

py::object draw(rt::Scope& s, const Plan& plan, std::size_t r, const py::object& into) {
    py::object np = s.g("np");
    py::object random = np.attr("random");
    py::object z = into.is_none() ? py::object(np.attr("empty")(py::make_tuple(plan.in.n, plan.k), "dtype"_a = np.attr("float64")))
                                  : into;
    const compute::NormalTables* tables = native_normals(s);
    for (std::size_t b = 0, start = 0; start < plan.in.n; ++b, start += kBlockRows) {
        const std::size_t stop = std::min(plan.in.n, start + kBlockRows);
        if (tables) {
            compute::Pcg64 gen = block_stream(s, plan, r, b);
            View zv(z, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
            rt::NoGil nogil;
            compute::fill_normal(gen, *tables, zv.data<double>() + start * plan.k, (stop - start) * plan.k);
            continue;
        }
        py::object seq = random.attr("SeedSequence")(plan.seed, "spawn_key"_a = py::make_tuple(r, b));
        py::object gen = random.attr("Generator")(random.attr("PCG64")(seq));
        gen.attr("standard_normal")("out"_a = z[rt::slice(py::int_(start), py::int_(stop))]);
    }
    return z;
}

FeatureStreams feature_streams(rt::Scope& s, const Plan& plan, std::size_t r) {
    py::object random = s.g("np").attr("random");
    FeatureStreams streams;
    streams.tables = native_normals(s);
    for (std::size_t b = 0, start = 0; start < plan.in.n; ++b, start += kBlockRows) {
        if (streams.tables) {
            streams.native.push_back(block_stream(s, plan, r, b));
            continue;
        }
        py::object seq = random.attr("SeedSequence")(plan.seed, "spawn_key"_a = py::make_tuple(r, b));
        streams.numpy.push_back(random.attr("Generator")(random.attr("PCG64")(seq)));
    }
    return streams;
}

namespace {

// Rows [start, start + rows) of a noisy copy: base's rows plus the scaled
// noise z (rows x k).
void copy_rows(const Plan& plan, const View& xv, const View& ov, const double* z, std::size_t start,
               std::size_t rows, const std::vector<double>& scale) {
    const std::size_t cols = static_cast<std::size_t>((*xv).ndim > 1 ? (*xv).shape[1] : 1);
    const std::ptrdiff_t rs = (*xv).strides[0], cs = (*xv).strides[1];
    const char* xp = static_cast<const char*>((*xv).buf) + static_cast<std::ptrdiff_t>(start) * rs;
    const std::ptrdiff_t item = (*xv).itemsize;
    const bool c_order = cs == item && rs == item * static_cast<std::ptrdiff_t>(cols);
    rt::NoGil nogil;
    if (c_order && item == 8) {
        compute::noisy_rows(reinterpret_cast<const double*>(xp), ov.data<double>() + start * cols, rows, cols,
                            plan.in.kernel_cols.data(), plan.k, z, scale.data());
    } else if (c_order) {
        compute::noisy_rows(reinterpret_cast<const float*>(xp), ov.data<float>() + start * cols, rows, cols,
                            plan.in.kernel_cols.data(), plan.k, z, scale.data());
    } else if ((*xv).itemsize == 4) {
        compute::noisy_copy(xp, rs, cs, ov.data<float>() + start * cols, rows, cols, plan.in.kernel_cols.data(),
                            plan.k, z, scale.data());
    } else {
        compute::noisy_copy(xp, rs, cs, ov.data<double>() + start * cols, rows, cols, plan.in.kernel_cols.data(),
                            plan.k, z, scale.data());
    }
}

}  // namespace

py::object noisy_copy(rt::Scope& s, const Plan& plan, const py::object& z, const std::vector<double>& scale,
                      std::size_t r, const py::object& into) {
    py::object np = s.g("np");
    const Inputs& in = plan.in;
    py::object out = into.is_none() ? py::object(np.attr("empty")(in.base.attr("shape"), "dtype"_a = in.base.attr("dtype")))
                                    : into;
    {
        View xv(in.base, PyBUF_STRIDES | PyBUF_FORMAT), ov(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
        if (!z.is_none()) {
            View zv(z, PyBUF_C_CONTIGUOUS);
            copy_rows(plan, xv, ov, zv.data<double>(), 0, in.n, scale);
        } else {
            // Each block's noise drawn again from its stream, one block at a time.
            py::object random = np.attr("random");
            const compute::NormalTables* tables = native_normals(s);
            for (std::size_t b = 0, start = 0; start < in.n; ++b, start += kBlockRows) {
                const std::size_t rows = std::min(in.n - start, kBlockRows);
                py::object block;
                if (tables) {
                    block = np.attr("empty")(py::make_tuple(rows, plan.k), "dtype"_a = np.attr("float64"));
                    compute::Pcg64 gen = block_stream(s, plan, r, b);
                    View bv(block, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
                    rt::NoGil nogil;
                    compute::fill_normal(gen, *tables, bv.data<double>(), rows * plan.k);
                } else {
                    py::object seq = random.attr("SeedSequence")(plan.seed, "spawn_key"_a = py::make_tuple(r, b));
                    block = random.attr("Generator")(random.attr("PCG64")(seq)).attr("standard_normal")(py::make_tuple(rows, plan.k));
                }
                View zv(block, PyBUF_C_CONTIGUOUS);
                copy_rows(plan, xv, ov, zv.data<double>(), start, rows, scale);
            }
        }
    }
    if (!in.frame) return out;
    py::object frame = in.X.attr("copy")("deep"_a = false);
    for (std::size_t p = 0; p < plan.k; ++p) {
        py::object name = py::list(in.X.attr("columns"))[in.pos[p]];
        frame.attr("__setitem__")(name, out[py::make_tuple(rt::colon(), py::int_(p))]);
    }
    return frame;
}

py::object model_input(rt::Scope& s, const Model& m, const Plan& plan, const py::object& copy) {
    py::object np = s.g("np");
    if (plan.in.frame) {
        if (m.names_in.is_none()) return np.attr("asarray")(copy);
        py::list have(copy.attr("columns"));
        if (rt::eq(have, m.names_in)) return copy;
        return copy.attr("__getitem__")(m.names_in);
    }
    if (!m.names_in.is_none()) return s.g("pd").attr("DataFrame")(copy, "columns"_a = m.names_in);
    return copy;
}

}  // namespace inspection

namespace inspection {

using namespace pybind11::literals;

py::object working_copy(rt::Scope& s, const Plan& plan) {
    if (plan.in.frame) return plan.in.X.attr("copy")("deep"_a = false);
    return s.g("np").attr("array")(plan.in.base, "order"_a = "C", "copy"_a = true);
}

void perturb_feature(rt::Scope& s, const Plan& plan, const py::object& work, std::size_t q,
                     FeatureStreams& streams, const py::object& scratch, double scale) {
    const Inputs& in = plan.in;
    py::object np = s.g("np");
    const std::size_t c = in.kernel_cols[q];
    py::object col = in.frame ? np.attr("empty")(in.n, "dtype"_a = np.attr("float64")) : py::object(work);
    {
        View xv(in.base, PyBUF_STRIDES | PyBUF_FORMAT), zv(scratch, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE),
            ov(col, PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE);
        const bool single = (*xv).itemsize == 4;
        const std::ptrdiff_t xs = (*xv).strides[0], os = in.frame ? (*xv).itemsize : (*ov).strides[0];
        const char* x0 = static_cast<const char*>((*xv).buf) + static_cast<std::ptrdiff_t>(c) * (*xv).strides[1];
        char* o0 = static_cast<char*>((*ov).buf) + (in.frame ? 0 : static_cast<std::ptrdiff_t>(c) * (*ov).strides[1]);
        double* z = zv.data<double>();
        // A few rows at a time, each block's stream read on where it stopped.
        for (std::size_t start = 0; start < in.n; start += kScratchRows) {
            const std::size_t b = start / kBlockRows, rows = std::min(in.n - start, kScratchRows);
            if (!streams.tables) {
                streams.numpy[b].attr("standard_normal")("out"_a = scratch[rt::slice(py::int_(0), py::int_(rows))]);
            }
            const auto at = static_cast<std::ptrdiff_t>(start);
            rt::NoGil nogil;
            if (streams.tables) compute::fill_normal(streams.native[b], *streams.tables, z, rows);
            compute::noisy_column(x0 + at * xs, xs, o0 + at * os, os, rows, z, sizeof(double), scale, single);
        }
    }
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
    View xv(in.base, PyBUF_STRIDES | PyBUF_FORMAT), ov(work, PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE);
    const char* xp = static_cast<const char*>((*xv).buf) + static_cast<std::ptrdiff_t>(c) * (*xv).strides[1];
    char* op = static_cast<char*>((*ov).buf) + static_cast<std::ptrdiff_t>(c) * (*ov).strides[1];
    rt::NoGil nogil;
    compute::clean_column(xp, (*xv).strides[0], op, (*ov).strides[0], in.n, (*xv).itemsize == 4);
}

void run_repeats(rt::Scope& s, const py::object& task, std::size_t R, const py::object& n_jobs,
                 progress_hook::Bar& bar) {
    py::object parallel = s.g("Parallel")("n_jobs"_a = n_jobs, "require"_a = "sharedmem", "return_as"_a = "generator");
    py::object delayed = s.g("delayed")(task);
    py::list calls;
    for (std::size_t r = 0; r < R; ++r) calls.append(delayed(py::int_(r)));
    for (auto done : parallel(calls)) {
        (void)done;
        bar.update(1);
    }
}

}  // namespace inspection
