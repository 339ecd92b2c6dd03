// The noise engine: one stacked array written in place, one standard-normal
// draw per repetition shared by the five levels.
//
// After np.random.seed(j), np.random.normal(loc=0, scale=S, size=(n, k)) is
// 0 + S * z element by element, z being np.random.normal(size=(n, k)) after
// the same seed; so level i's noise is made from repetition j's z with level
// i's scale, as numpy makes it: the product first, then 0 added.
#include "jostlekit/noise_engine.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/dask_input.hpp"
#include "compute/noise_copy.hpp"

namespace jostlekit {

using namespace pybind11::literals;

namespace {

// The objects the module-level names must still reach for a plan.
struct Originals {
    py::object numpy, random, seed, normal, std_, concatenate, deepcopy, parallel, delayed, ndarray;
};

// Never destroyed: the interpreter may be finalised before the library is unloaded.
Originals*& originals() {
    static Originals* o = nullptr;
    return o;
}

bool same(const py::handle& a, const py::handle& b) { return a.ptr() == b.ptr(); }

// A module-level name as the steps would find it, or null; never raises, so
// that a missing name is reported by the step that uses it.
py::handle peek(const rt::Scope& s, const char* name) {
    PyObject* v = PyDict_GetItemString(s.module()->globals, name);
    if (!v) {
        PyObject* builtins = PyEval_GetBuiltins();
        if (builtins) v = PyDict_GetItemString(builtins, name);
    }
    return v;
}

// a * b for sizes; false on overflow.
bool mul(std::size_t a, std::size_t b, std::size_t& out) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return false;
    out = a * b;
    return true;
}

// A borrowed view of an object's memory, released with the object.
class View {
public:
    View(const py::handle& obj, int flags) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, flags) < 0) throw py::error_already_set();
    }
    ~View() { PyBuffer_Release(&view_); }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    const Py_buffer& operator*() const { return view_; }

private:
    Py_buffer view_{};
};

}  // namespace

std::mutex& draw_lock() {
    // Never destroyed: an abandoned worker may still hold it at exit.
    static std::mutex* lock = new std::mutex();
    return *lock;
}

DrawLock::DrawLock() : guard_(draw_lock(), std::defer_lock) {
    rt::NoGil nogil;
    guard_.lock();
}

void stop_if_aborted(const FitRun& run) {
    if (run.aborted.load()) rt::raise(PyExc_RuntimeError, "the fit of this worker has ended");
}

void remember_originals() {
    if (originals()) return;
    py::object np = py::module_::import("numpy");
    py::object random = py::module_::import("numpy.random");
    py::object joblib = py::module_::import("joblib");
    originals() = new Originals{np,
                                random,
                                random.attr("seed"),
                                random.attr("normal"),
                                np.attr("std"),
                                np.attr("concatenate"),
                                py::module_::import("copy").attr("deepcopy"),
                                joblib.attr("Parallel"),
                                joblib.attr("delayed"),
                                np.attr("ndarray")};
}

namespace {

// The numpy plan: the 5R copies are the row blocks of one C-ordered array,
// the array the batch prediction reads; each is written once, by a native
// loop for float64 and float32 and by numpy's own operations otherwise.
class NoisePlan final : public CopyPlan {
public:
    py::object copy(rt::Scope& s, int level, std::size_t rep, const FitRun& run) override;
    py::object stacked_if_planned(const py::list& copies) const override;
    py::object perturbed_columns() const override {
        return x_[py::make_tuple(rt::colon(), pos_)];
    }

private:
    friend std::shared_ptr<CopyPlan> jostlekit::make_numpy_plan(const py::object&, const py::list&,
                                                                std::size_t);
    py::object draw_seeded(rt::Scope& s, std::size_t rep) override;
    void ensure_stacked(rt::Scope& s);
    void perturb_numpy(const py::object& copy, const py::object& noise) const;

    py::object dtype_;
    char kernel_ = 0;                 // 'd', 'f' for a native loop, 0 for numpy's
    py::object stacked_;
    std::vector<py::object> copies_;  // the 5R row blocks of stacked_
};

}  // namespace

std::shared_ptr<CopyPlan> CopyPlan::make(rt::Scope& s, const py::object& x, const py::list& pos,
                                         const py::object& round_size,
                                         const py::object& std_step) {
    try {
        const Originals* o = originals();
        if (!o) return nullptr;
        // The names the steps use must reach numpy's, copy's and joblib's own.
        py::handle np_name = peek(s, "np");
        if (!same(np_name, o->numpy) || !same(peek(s, "deepcopy"), o->deepcopy) ||
            !same(peek(s, "Parallel"), o->parallel) || !same(peek(s, "delayed"), o->delayed)) {
            return nullptr;
        }
        py::object np = py::reinterpret_borrow<py::object>(np_name);
        py::object random = np.attr("random");
        if (!same(random, o->random) || !same(random.attr("seed"), o->seed) ||
            !same(random.attr("normal"), o->normal) || !same(np.attr("std"), o->std_) ||
            !same(np.attr("concatenate"), o->concatenate)) {
            return nullptr;
        }
        // Settings of plain types, at least one repetition and one column.
        if (!rt::exact_type(round_size, &PyLong_Type)) return nullptr;
        if (!rt::exact_type(std_step, &PyFloat_Type) && !rt::exact_type(std_step, &PyLong_Type)) {
            return nullptr;
        }
        int overflow = 0;
        const long long rounds = PyLong_AsLongLongAndOverflow(round_size.ptr(), &overflow);
        if (overflow != 0 || rounds < 1 || rt::length(pos) == 0) return nullptr;

        std::shared_ptr<CopyPlan> plan;
        if (rt::exact_type(x, reinterpret_cast<PyTypeObject*>(o->ndarray.ptr()))) {
            plan = make_numpy_plan(x, pos, static_cast<std::size_t>(rounds));
        } else if (dask_input::is_dask_array(x)) {
            plan = make_dask_plan(x, pos, static_cast<std::size_t>(rounds));
        }
        if (!plan) return nullptr;
        plan->round_size_ = round_size;
        plan->std_step_ = std_step;
        if (!plan->set_scales(np, plan->perturbed_columns())) return nullptr;
        return plan;
    } catch (py::error_already_set& e) {
        // An interrupt is the caller's; any other error only means no plan,
        // and the steps meet it again where they would.
        if (!e.matches(PyExc_Exception)) throw;
        return nullptr;
    }
}

void CopyPlan::init(const py::object& x, const py::list& pos, std::size_t rows, std::size_t cols,
                    std::size_t rounds) {
    x_ = x;
    pos_ = pos;
    rows_ = rows;
    cols_ = cols;
    rounds_ = rounds;
    draws_.resize(rounds);
    pending_.assign(rounds, kLevels);
}

// len(value) == n; false, never an error, for a value without a length.
bool has_length(const py::handle& value, std::size_t n) {
    const Py_ssize_t length = PyObject_Length(value.ptr());
    if (length < 0) {
        PyErr_Clear();
        return false;
    }
    return static_cast<std::size_t>(length) == n;
}

// Column positions as indices below cols; false for any other value.
bool column_indices(const py::list& pos, std::size_t cols, std::vector<std::size_t>& out) {
    for (py::handle p : pos) {
        if (!PyLong_Check(p.ptr()) && !PyIndex_Check(p.ptr())) return false;
        const auto c = py::cast<long long>(py::int_(py::reinterpret_borrow<py::object>(p)));
        if (c < 0 || static_cast<std::size_t>(c) >= cols) return false;
        out.push_back(static_cast<std::size_t>(c));
    }
    return true;
}

bool CopyPlan::set_scales(const py::object& np, const py::object& columns) {
    // The deviations and the five levels' scales, as the steps compute them;
    // anything numpy would warn about here, or a scale its normal would
    // refuse (a set sign bit), leaves the steps to say so.
    py::object errstate = np.attr("errstate")("all"_a = "raise");
    errstate.attr("__enter__")();
    bool refused = false;
    try {
        py::object deviation = np.attr("std")(columns, 0);
        py::object f64 = np.attr("float64");
        const std::size_t k = columns_.size();
        for (int i = 0; i < kLevels; ++i) {
            py::object scale = (std_step_ * py::int_(i)) * deviation;
            scale = np.attr("ascontiguousarray")(scale, "dtype"_a = f64);
            py::object negative = np.attr("logical_and")(
                np.attr("logical_not")(np.attr("isnan")(scale)), np.attr("signbit")(scale));
            if (rt::truth(np.attr("any")(negative))) refused = true;
            std::vector<double> level(k);
            View v(scale, PyBUF_C_CONTIGUOUS);
            if (static_cast<std::size_t>((*v).len) != k * sizeof(double)) {
                refused = true;
            } else {
                std::memcpy(level.data(), (*v).buf, k * sizeof(double));
            }
            scale_.push_back(std::move(level));
            scale_arrays_.push_back(scale);
        }
    } catch (...) {
        errstate.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    errstate.attr("__exit__")(py::none(), py::none(), py::none());
    return !refused;
}

std::shared_ptr<CopyPlan> make_numpy_plan(const py::object& x, const py::list& pos,
                                          std::size_t rounds) {
    // A numeric 2-D array in native byte order whose copies, which keep its
    // order, are C-contiguous.
    if (!rt::eq(x.attr("ndim"), py::int_(2))) return nullptr;
    py::object dtype = x.attr("dtype");
    const std::string kind = py::str(dtype.attr("kind"));
    if (kind.size() != 1 || std::string("biufc").find(kind) == std::string::npos) return nullptr;
    if (!rt::truth(dtype.attr("isnative"))) return nullptr;
    py::object flags = x.attr("flags");
    py::tuple shape = x.attr("shape"), strides = x.attr("strides");
    if (!rt::truth(flags.attr("c_contiguous"))) {
        if (rt::truth(flags.attr("f_contiguous"))) return nullptr;
        if (std::llabs(strides[0].cast<long long>()) < std::llabs(strides[1].cast<long long>())) {
            return nullptr;
        }
    }
    const auto rows = shape[0].cast<std::size_t>(), cols = shape[1].cast<std::size_t>();
    if (rows == 0 || cols == 0) return nullptr;
    std::size_t copies = 0, cells = 0, bytes = 0;
    const auto itemsize = dtype.attr("itemsize").cast<std::size_t>();
    if (!mul(rounds, kLevels, copies) || !mul(copies, rows, cells) || !mul(cells, cols, bytes) ||
        !mul(bytes, itemsize, bytes) || bytes > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        return nullptr;
    }

    auto plan = std::make_shared<NoisePlan>();
    plan->init(x, pos, rows, cols, rounds);
    if (!column_indices(pos, cols, plan->columns_)) return nullptr;
    plan->dtype_ = dtype;
    const auto code = py::str(dtype.attr("char")).cast<std::string>();
    if (rt::truth(flags.attr("aligned")) && (code == "d" || code == "f")) plan->kernel_ = code[0];
    return plan;
}

void CopyPlan::plan_level(int level, LevelArgs args) {
    if (level < 0 || level >= kLevels) return;
    planned_[level] = std::move(args);
    offered_[level] = true;
}

py::object CopyPlan::stacked_if_planned(const py::list&) const { return py::object(); }

bool CopyPlan::claim(int level, const LevelArgs& args, const FitRun& run) {
    if (run.closed.load() || run.aborted.load() || level < 0 || level >= kLevels) return false;
    LevelArgs& p = planned_[level];
    if (!offered_[level] || claimed_[level] || !same(args.x, x_) ||
        !same(args.round_size, round_size_) || !same(args.std_step, std_step_) ||
        !has_length(args.change_col, columns_.size()) || !same(args.round_size, p.round_size) ||
        !same(args.std_step, p.std_step) || !same(args.change_col, p.change_col) ||
        !same(args.x, p.x) || !same(args.y, p.y) || !same(args.estimator, p.estimator) ||
        !same(args.feature_names, p.feature_names) || !same(args.alpha_step, p.alpha_step)) {
        return false;
    }
    claimed_[level] = true;
    return true;
}

void NoisePlan::ensure_stacked(rt::Scope& s) {
    if (stacked_) return;
    py::object np = s.g("np");
    const std::size_t copies = rounds_ * kLevels;
    py::object stacked =
        np.attr("empty")(py::make_tuple(copies * rows_, cols_), "dtype"_a = dtype_);
    std::vector<py::object> views;
    views.reserve(copies);
    for (std::size_t b = 0; b < copies; ++b) {
        views.push_back(stacked[rt::slice(py::int_(b * rows_), py::int_((b + 1) * rows_))]);
    }
    stacked_ = std::move(stacked);
    copies_ = std::move(views);
}

py::object CopyPlan::draw(rt::Scope& s, std::size_t rep, const FitRun& run) {
    if (draws_[rep]) return draws_[rep];
    Drawing mark(drawing_);
    DrawLock guard;
    stop_if_aborted(run);
    if (!draws_[rep]) {
        s.g("np").attr("random").attr("seed")(py::int_(rep));
        draws_[rep] = draw_seeded(s, rep);
    }
    return draws_[rep];
}

void CopyPlan::draw_ahead(rt::Scope& s, std::size_t rep, const FitRun& run) {
    const std::size_t next = rep + 1;
    if (next >= rounds_ || draws_[next]) return;
    // Only when no worker of this fit draws now: the draws stay in order, and
    // the workers that did not draw copy and score meanwhile instead of waiting.
    if (drawing_) return;
    Drawing mark(drawing_);
    DrawLock guard;
    if (draws_[next]) return;
    stop_if_aborted(run);
    s.g("np").attr("random").attr("seed")(py::int_(next));
    draws_[next] = draw_seeded(s, next);
}

py::object NoisePlan::draw_seeded(rt::Scope& s, std::size_t) {
    ensure_stacked(s);
    py::object normal = s.g("np").attr("random").attr("normal");
    return normal("size"_a = py::make_tuple(rows_, columns_.size()));
}

void NoisePlan::perturb_numpy(const py::object& copy, const py::object& noise) const {
    py::tuple perturbed = py::make_tuple(rt::colon(), pos_);
    const auto k = static_cast<py::ssize_t>(columns_.size());
    copy[perturbed] = py::object(x_[perturbed]) + noise.attr("reshape")(-1, k);
}

py::object NoisePlan::copy(rt::Scope& s, int level, std::size_t rep, const FitRun& run) {
    py::object z = draw(s, rep, run);
    draw_ahead(s, rep, run);
    py::object out = copies_[static_cast<std::size_t>(level) * rounds_ + rep];
    const std::size_t k = columns_.size();
    const double* scale = scale_[static_cast<std::size_t>(level)].data();

    if (kernel_) {
        bool overflow = false;
        {
            View xv(x_, PyBUF_STRIDES), ov(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE),
                zv(z, PyBUF_C_CONTIGUOUS);
            const char* xp = static_cast<const char*>((*xv).buf);
            const std::ptrdiff_t rs = (*xv).strides[0], cs = (*xv).strides[1];
            const double* zp = static_cast<const double*>((*zv).buf);
            rt::NoGil nogil;
            if (kernel_ == 'd') {
                overflow = compute::noisy_copy(xp, rs, cs, static_cast<double*>((*ov).buf), rows_, cols_,
                                        columns_.data(), k, zp, scale);
            } else {
                overflow = compute::noisy_copy(xp, rs, cs, static_cast<float*>((*ov).buf), rows_, cols_,
                                        columns_.data(), k, zp, scale);
            }
        }
        if (!overflow) return out;
    } else {
        s.g("np").attr("copyto")(out, x_);
    }

    // numpy's own sum and cast, with numpy's warnings and errors.
    py::object np = s.g("np");
    py::object noise = np.attr("empty")(py::make_tuple(rows_, k), "dtype"_a = np.attr("float64"));
    {
        View nv(noise, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE), zv(z, PyBUF_C_CONTIGUOUS);
        double* np_ = static_cast<double*>((*nv).buf);
        const double* zp = static_cast<const double*>((*zv).buf);
        rt::NoGil nogil;
        compute::scaled_noise(zp, scale, rows_, k, np_);
    }
    perturb_numpy(out, noise);
    return out;
}

void CopyPlan::release(std::size_t rep) {
    if (rep < pending_.size() && --pending_[rep] == 0) draws_[rep] = py::object();
}

py::object NoisePlan::stacked_if_planned(const py::list& copies) const {
    if (!stacked_ || static_cast<std::size_t>(rt::length(copies)) != copies_.size()) {
        return py::object();
    }
    for (std::size_t b = 0; b < copies_.size(); ++b) {
        if (copies[b].ptr() != copies_[b].ptr()) return py::object();
    }
    return stacked_;
}

}  // namespace jostlekit
