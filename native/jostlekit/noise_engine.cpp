// The noise engine: one draw per repetition shared by the five levels, and
// copies written by a native loop.
//
// After np.random.seed(j), np.random.normal(loc=0, scale=S, size=(n, k)) is
// 0 + S * z element by element, z being np.random.normal(size=(n, k)) after
// the same seed; so level i's noise is made from repetition j's z with level
// i's scale, as numpy makes it: the product first, then 0 added. z comes from
// a private RandomState(j), which numpy seeds as np.random.seed(j) seeds the
// global one; the global generator is only ever set to the state the private
// one ends in, when copy (i, j) is made, as the steps leave it.
#include "jostlekit/noise_engine.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "common/dask_input.hpp"
#include "common/process_state.hpp"
#include "common/sizes.hpp"
#include "compute/noise_copy.hpp"
#include "runtime/buffer.hpp"

namespace jostlekit {

using namespace pybind11::literals;

namespace {

// The objects the module-level names must still reach for a plan.
struct Originals {
    py::object numpy, random, seed, normal, std_, concatenate, deepcopy, parallel, delayed, ndarray,
        random_state, set_state, integer, floating;
};

// This module's view of the originals kept with the process-wide state.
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

// len(value) == n; false, never an error, for a value without a length.
bool has_length(const py::handle& value, std::size_t n) {
    const Py_ssize_t length = PyObject_Length(value.ptr());
    if (length < 0) {
        PyErr_Clear();
        return false;
    }
    return static_cast<std::size_t>(length) == n;
}

// A value of numpy's own scalar type deriving from `base` (np.int64 for
// np.integer), not of a subclass made elsewhere.
bool numpy_scalar(const py::handle& v, const py::object& base) {
    PyTypeObject* type = Py_TYPE(v.ptr());
    if (!PyObject_TypeCheck(v.ptr(), reinterpret_cast<PyTypeObject*>(base.ptr()))) return false;
    py::object module = py::getattr(py::handle(reinterpret_cast<PyObject*>(type)), "__module__",
                                    py::none());
    return py::isinstance<py::str>(module) && module.cast<std::string>() == "numpy";
}

// round_size: an int or a numpy integer, whose value range() and the
// products of fit use alike.
bool integer_setting(const py::handle& v, const Originals& o) {
    return rt::exact_type(v, &PyLong_Type) || numpy_scalar(v, o.integer);
}

// std_step: an int, a float or a numpy real number; std_step * i and its
// product with the deviations are computed by numpy from the value itself.
bool real_setting(const py::handle& v, const Originals& o) {
    return rt::exact_type(v, &PyFloat_Type) || integer_setting(v, o) || numpy_scalar(v, o.floating);
}

}  // namespace

std::mutex& draw_lock() { return process_state::get().draw_lock; }

HeldLock::HeldLock(std::mutex& lock) : guard_(lock, std::defer_lock) {
    rt::NoGil nogil;
    guard_.lock();
}

void stop_if_aborted(const FitRun& run) {
    if (run.aborted.load()) rt::raise(PyExc_RuntimeError, "the fit of this worker has ended");
}

void remember_originals() {
    if (originals()) return;
    PyObject*& kept = process_state::get().originals;
    if (!kept) {
        py::object np = py::module_::import("numpy");
        py::object random = py::module_::import("numpy.random");
        py::object joblib = py::module_::import("joblib");
        kept = py::make_tuple(np, random, random.attr("seed"), random.attr("normal"), np.attr("std"),
                              np.attr("concatenate"), py::module_::import("copy").attr("deepcopy"),
                              joblib.attr("Parallel"), joblib.attr("delayed"), np.attr("ndarray"),
                              random.attr("RandomState"), random.attr("set_state"),
                              np.attr("integer"), np.attr("floating"))
                   .release()
                   .ptr();
    }
    py::tuple o = py::reinterpret_borrow<py::tuple>(kept);
    originals() = new Originals{o[0], o[1], o[2], o[3], o[4], o[5], o[6],
                                o[7], o[8], o[9], o[10], o[11], o[12], o[13]};
}

void record_route(Route route) { process_state::get().noise_route.store(route_name(route)); }

const char* route_name(Route route) {
    switch (route) {
        case Route::planned: return "planned";
        case Route::not_initialised: return "not_initialised";
        case Route::rebound_name: return "rebound_name";
        case Route::setting_type: return "setting_type";
        case Route::no_repetition: return "no_repetition";
        case Route::no_column: return "no_column";
        case Route::not_an_array: return "not_an_array";
        case Route::not_two_dimensional: return "not_two_dimensional";
        case Route::element_type: return "element_type";
        case Route::byte_order: return "byte_order";
        case Route::layout: return "layout";
        case Route::empty: return "empty";
        case Route::column_position: return "column_position";
        case Route::repeated_column: return "repeated_column";
        case Route::unknown_chunks: return "unknown_chunks";
        case Route::deviation: return "deviation";
        case Route::too_large: return "too_large";
        case Route::error: return "error";
    }
    return "error";
}

bool column_indices(const py::list& pos, std::size_t cols, std::vector<std::size_t>& out) {
    for (py::handle p : pos) {
        if (!PyLong_Check(p.ptr()) && !PyIndex_Check(p.ptr())) return false;
        const auto c = py::cast<long long>(py::int_(py::reinterpret_borrow<py::object>(p)));
        if (c < 0 || static_cast<std::size_t>(c) >= cols) return false;
        out.push_back(static_cast<std::size_t>(c));
    }
    return true;
}

// ---- which worker uses the plan --------------------------------------------------

void LevelBook::plan(int level, LevelArgs args) {
    if (level < 0 || level >= kLevels) return;
    planned_[level] = std::move(args);
    offered_[level] = true;
}

bool LevelBook::claim(int level, const LevelArgs& args, const LevelArgs& fixed, std::size_t columns) {
    if (level < 0 || level >= kLevels || !offered_[level] || claimed_[level]) return false;
    const LevelArgs& p = planned_[level];
    if (!same(args.x, fixed.x) || !same(args.round_size, fixed.round_size) ||
        !same(args.std_step, fixed.std_step) || !has_length(args.change_col, columns) ||
        !same(args.round_size, p.round_size) || !same(args.std_step, p.std_step) ||
        !same(args.change_col, p.change_col) || !same(args.x, p.x) || !same(args.y, p.y) ||
        !same(args.estimator, p.estimator) || !same(args.feature_names, p.feature_names) ||
        !same(args.alpha_step, p.alpha_step)) {
        return false;
    }
    claimed_[level] = true;
    return true;
}

void LevelBook::drop() {
    for (LevelArgs& p : planned_) p = LevelArgs{};
}

// ---- the draws ---------------------------------------------------------------------

void DrawCache::init(std::size_t rounds, Draw draw) {
    draw_ = std::move(draw);
    draws_.resize(rounds);
    states_.resize(rounds);
    levels_left_.assign(rounds, kLevels);
}

namespace {

// Counts a worker of the fit as drawing while it lives.
class Drawing {
public:
    explicit Drawing(int& count) : count_(count) { ++count_; }
    ~Drawing() { --count_; }
    Drawing(const Drawing&) = delete;
    Drawing& operator=(const Drawing&) = delete;

private:
    int& count_;
};

}  // namespace

void DrawCache::make(std::size_t rep, const FitRun& run) {
    Drawing mark(drawing_);
    HeldLock guard(making_);
    stop_if_ended(run);
    if (draws_[rep]) return;
    py::object generator = originals()->random_state(py::int_(rep));
    py::object draw = draw_(generator);
    states_[rep] = generator.attr("get_state")();
    draws_[rep] = std::move(draw);
}

py::object DrawCache::get(std::size_t rep, const FitRun& run) {
    if (!draws_[rep]) make(rep, run);
    py::object draw = draws_[rep];
    // Ahead only when no worker of this fit draws now: the workers that did
    // not draw copy and score meanwhile instead of waiting.
    const std::size_t next = rep + 1;
    if (next < draws_.size() && !draws_[next] && drawing_ == 0) make(next, run);
    return draw;
}

void DrawCache::place_global(std::size_t rep, const FitRun& run) {
    py::object state = states_[rep];
    DrawLock guard;
    stop_if_ended(run);
    originals()->set_state(state);
}

void DrawCache::release(std::size_t rep) {
    if (rep < levels_left_.size() && --levels_left_[rep] == 0) {
        draws_[rep] = py::object();
        states_[rep] = py::object();
    }
}

void DrawCache::drop() {
    for (py::object& d : draws_) d = py::object();
    for (py::object& s : states_) s = py::object();
    draw_ = nullptr;
}

// ---- the plan ------------------------------------------------------------------------

bool CopyPlan::claim(int level, const LevelArgs& args, const FitRun& run) {
    if (run.closed.load() || run.aborted.load()) return false;
    LevelArgs fixed;
    fixed.x = in_.x;
    fixed.round_size = in_.round_size;
    fixed.std_step = in_.std_step;
    return levels_.claim(level, args, fixed, in_.columns.size());
}

py::object CopyPlan::stacked_if_planned(const py::list&) const { return py::object(); }

void CopyPlan::drop() {
    in_.x = in_.round_size = in_.std_step = py::object();
    in_.pos = py::list();
    for (py::object& a : scale_arrays_) a = py::object();
    levels_.drop();
    draws_.drop();
}

void stop_if_ended(const FitRun& run) {
    if (run.aborted.load() || run.closed.load()) {
        rt::raise(PyExc_RuntimeError, "the fit of this worker has ended");
    }
}

py::object CopyPlan::deviations(const py::object& np, const py::object& columns) const {
    return np.attr("std")(columns, 0);
}

bool CopyPlan::set_scales(const py::object& np, const py::object& columns) {
    // The deviations and the five levels' scales, as the steps compute them;
    // anything numpy would warn about here, or a scale its normal would
    // refuse (a set sign bit), leaves the steps to say so.
    py::object errstate = np.attr("errstate")("all"_a = "raise");
    errstate.attr("__enter__")();
    bool refused = false;
    try {
        py::object deviation = deviations(np, columns);
        py::object f64 = np.attr("float64");
        const std::size_t k = in_.columns.size();
        for (int i = 0; i < kLevels; ++i) {
            py::object scale = (in_.std_step * py::int_(i)) * deviation;
            // numpy's normal takes scales it can cast to float64 safely.
            if (!rt::truth(np.attr("can_cast")(np.attr("result_type")(scale), f64, "safe"))) {
                refused = true;
            }
            scale = np.attr("ascontiguousarray")(scale, "dtype"_a = f64);
            py::object negative = np.attr("logical_and")(
                np.attr("logical_not")(np.attr("isnan")(scale)), np.attr("signbit")(scale));
            if (rt::truth(np.attr("any")(negative))) refused = true;
            std::vector<double> level(k);
            rt::Buffer<double> values(scale.attr("ravel")());
            if (values.size() != k) {
                refused = true;
            } else {
                std::memcpy(level.data(), values.data(), k * sizeof(double));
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

Route gate(rt::Scope& s, const py::object& x, const py::list& pos, const py::object& round_size,
           const py::object& std_step, std::shared_ptr<CopyPlan>& plan) {
    plan.reset();
    try {
        const Originals* o = originals();
        if (!o) return Route::not_initialised;
        // The names the steps use must reach numpy's, copy's and joblib's own.
        py::handle np_name = peek(s, "np");
        if (!same(np_name, o->numpy) || !same(peek(s, "deepcopy"), o->deepcopy) ||
            !same(peek(s, "Parallel"), o->parallel) || !same(peek(s, "delayed"), o->delayed)) {
            return Route::rebound_name;
        }
        py::object np = py::reinterpret_borrow<py::object>(np_name);
        py::object random = np.attr("random");
        if (!same(random, o->random) || !same(random.attr("seed"), o->seed) ||
            !same(random.attr("normal"), o->normal) || !same(np.attr("std"), o->std_) ||
            !same(np.attr("concatenate"), o->concatenate)) {
            return Route::rebound_name;
        }
        if (!integer_setting(round_size, *o) || !real_setting(std_step, *o)) return Route::setting_type;
        py::object rounds_value = py::reinterpret_steal<py::object>(PyNumber_Index(round_size.ptr()));
        if (!rounds_value) throw py::error_already_set();
        int overflow = 0;
        const long long rounds = PyLong_AsLongLongAndOverflow(rounds_value.ptr(), &overflow);
        if (overflow < 0 || (overflow == 0 && rounds < 1)) return Route::no_repetition;
        if (rt::length(pos) == 0) return Route::no_column;
        // The draws and states of every repetition are kept, as the steps keep
        // every copy: a count that cannot be held is no plan.
        if (overflow > 0 ||
            static_cast<unsigned long long>(rounds) >
                std::vector<py::object>().max_size() / static_cast<std::size_t>(kLevels)) {
            return Route::too_large;
        }

        const bool ndarray = rt::exact_type(x, reinterpret_cast<PyTypeObject*>(o->ndarray.ptr()));
        if (!ndarray && !dask_input::is_dask_array(x)) return Route::not_an_array;
        if (!rt::eq(x.attr("ndim"), py::int_(2))) return Route::not_two_dimensional;
        const std::string kind = py::str(x.attr("dtype").attr("kind"));
        if (kind.size() != 1 || std::string("biufc").find(kind) == std::string::npos) {
            return Route::element_type;
        }
        CopyPlan::Input in;
        in.x = x;
        in.pos = pos;
        in.round_size = round_size;
        in.std_step = std_step;
        in.rounds = static_cast<std::size_t>(rounds);
        const Route made = ndarray ? make_numpy_plan(std::move(in), plan)
                                   : make_dask_plan(std::move(in), plan);
        if (made != Route::planned) {
            plan.reset();
            return made;
        }
        if (!plan->set_scales(np, plan->perturbed_columns())) {
            plan.reset();
            return Route::deviation;
        }
        // Whatever can fail is allocated before any worker runs.
        if (!plan->allocate(s)) {
            plan.reset();
            return Route::too_large;
        }
        return Route::planned;
    } catch (py::error_already_set& e) {
        // An interrupt is the caller's; any other error only means no plan,
        // and the steps meet it again where they would.
        plan.reset();
        if (!e.matches(PyExc_Exception)) throw;
        if (e.matches(PyExc_MemoryError)) return Route::too_large;
        // What numpy reports on the deviations, under set_scales' errstate.
        if (e.matches(PyExc_FloatingPointError)) return Route::deviation;
        return Route::error;
    } catch (const std::bad_alloc&) {
        plan.reset();
        return Route::too_large;
    } catch (const std::length_error&) {
        plan.reset();
        return Route::too_large;
    }
}

// ---- the numpy plan ------------------------------------------------------------------

namespace {

enum class Kernel { numpy, float64, float32 };

// How deepcopy lays out a copy of x: C or Fortran order.
enum class Order { c, fortran };

// The numpy plan. For C-ordered copies, the 5R copies are the row blocks of
// one C-ordered array, the array the batch prediction reads; for
// Fortran-ordered ones (which no row block of a stacked array can be), each
// copy is an array of its own and fit stacks them as the steps do. Each copy
// is written once, by a native loop for float64 and float32 and by numpy's
// own operations otherwise.
class NoisePlan final : public CopyPlan {
public:
    NoisePlan(Input in, Order order, Kernel kernel, py::object dtype)
        : CopyPlan(std::move(in)), order_(order), kernel_(kernel), dtype_(std::move(dtype)) {}
    py::object copy(rt::Scope& s, int level, std::size_t rep, const FitRun& run) override;
    py::object stacked_if_planned(const py::list& copies) const override;
    void drop() override;

private:
    py::object perturbed_columns() const override {
        return in_.x[py::make_tuple(rt::colon(), in_.pos)];
    }
    bool allocate(rt::Scope& s) override;
    // Writes copy `out` of x natively; false when numpy must write it: x
    // changed its shape or items since the plan, or numpy would report on
    // the sums.
    bool write_native(const py::object& x, const py::object& out, const py::object& z,
                      const double* scale) const;
    void write_numpy(rt::Scope& s, const py::object& x, const py::list& pos, const py::object& out,
                     const py::object& z, const double* scale) const;

    Order order_;
    Kernel kernel_;
    py::object dtype_;
    std::string format_;              // x's buffer format when planned
    py::object stacked_;              // C order only
    std::vector<py::object> copies_;  // the 5R copies, level by level
};

bool NoisePlan::allocate(rt::Scope& s) {
    py::object np = s.g("np");
    const std::size_t copies = in_.rounds * kLevels;
    std::vector<py::object> views;
    views.reserve(copies);
    if (order_ == Order::c) {
        py::object stacked =
            np.attr("empty")(py::make_tuple(copies * in_.rows, in_.cols), "dtype"_a = dtype_);
        for (std::size_t b = 0; b < copies; ++b) {
            views.push_back(stacked[rt::slice(py::int_(b * in_.rows), py::int_((b + 1) * in_.rows))]);
        }
        stacked_ = std::move(stacked);
    } else {
        py::object shape = py::make_tuple(in_.rows, in_.cols);
        for (std::size_t b = 0; b < copies; ++b) {
            views.push_back(np.attr("empty")(shape, "dtype"_a = dtype_, "order"_a = "F"));
        }
    }
    copies_ = std::move(views);
    rt::BufferView xv(in_.x, PyBUF_STRIDES | PyBUF_FORMAT);
    format_ = xv->format ? xv->format : "B";
    auto rs = in_.rows;
    draws_.init(in_.rounds, [rs, k = in_.columns.size()](const py::object& generator) {
        return py::object(generator.attr("normal")("size"_a = py::make_tuple(rs, k)));
    });
    return true;
}

void NoisePlan::drop() {
    CopyPlan::drop();
    dtype_ = stacked_ = py::object();
    for (py::object& c : copies_) c = py::object();
}

bool NoisePlan::write_native(const py::object& x, const py::object& out, const py::object& z,
                             const double* scale) const {
    if (kernel_ == Kernel::numpy) return false;
    rt::BufferView xv(x, PyBUF_STRIDES | PyBUF_FORMAT);
    const Py_buffer& v = *xv;
    // The shape, items and format the plan was made for, read again now.
    if (v.ndim != 2 || static_cast<std::size_t>(v.shape[0]) != in_.rows ||
        static_cast<std::size_t>(v.shape[1]) != in_.cols ||
        v.itemsize != (kernel_ == Kernel::float64 ? 8 : 4) || !v.format || format_ != v.format) {
        return false;
    }
    rt::Buffer<double> zv(z.attr("reshape")(-1));
    rt::BufferView ov(out, (order_ == Order::c ? PyBUF_C_CONTIGUOUS : PyBUF_F_CONTIGUOUS) |
                               PyBUF_WRITABLE);
    const char* xp = static_cast<const char*>(v.buf);
    const std::ptrdiff_t rs = v.strides[0], cs = v.strides[1];
    const std::size_t k = in_.columns.size();
    const std::size_t* columns = in_.columns.data();
    const double* zp = zv.data();
    bool reported = false;
    {
        rt::NoGil nogil;
        if (kernel_ == Kernel::float64) {
            auto* o = static_cast<double*>(ov->buf);
            reported = order_ == Order::c
                ? compute::noisy_copy(xp, rs, cs, o, in_.rows, in_.cols, columns, k, zp, scale)
                : compute::noisy_copy_fortran(xp, rs, cs, o, in_.rows, in_.cols, columns, k, zp, scale);
        } else {
            auto* o = static_cast<float*>(ov->buf);
            reported = order_ == Order::c
                ? compute::noisy_copy(xp, rs, cs, o, in_.rows, in_.cols, columns, k, zp, scale)
                : compute::noisy_copy_fortran(xp, rs, cs, o, in_.rows, in_.cols, columns, k, zp, scale);
        }
    }
    return !reported;
}

void NoisePlan::write_numpy(rt::Scope& s, const py::object& x, const py::list& pos,
                            const py::object& out, const py::object& z, const double* scale) const {
    py::object np = s.g("np");
    np.attr("copyto")(out, x);
    // numpy's own sum and cast, with numpy's warnings and errors.
    const std::size_t k = in_.columns.size();
    py::object noise = np.attr("empty")(py::make_tuple(in_.rows, k), "dtype"_a = np.attr("float64"));
    {
        rt::Buffer<double> nv(noise.attr("reshape")(-1), true);
        rt::Buffer<double> zv(z.attr("reshape")(-1));
        double* np_ = nv.data();
        const double* zp = zv.data();
        rt::NoGil nogil;
        compute::scaled_noise(zp, scale, in_.rows, k, np_);
    }
    py::tuple perturbed = py::make_tuple(rt::colon(), pos);
    out[perturbed] = py::object(x[perturbed]) + noise.attr("reshape")(-1, static_cast<py::ssize_t>(k));
}

py::object NoisePlan::copy(rt::Scope& s, int level, std::size_t rep, const FitRun& run) {
    stop_if_ended(run);
    // Own references: fit may let go of the plan's while this worker runs.
    py::object x = in_.x;
    py::list pos = in_.pos;
    py::object out = copies_[static_cast<std::size_t>(level) * in_.rounds + rep];
    py::object z = draws_.get(rep, run);
    draws_.place_global(rep, run);
    const double* scale = scale_[static_cast<std::size_t>(level)].data();
    if (!write_native(x, out, z, scale)) write_numpy(s, x, pos, out, z, scale);
    return out;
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

}  // namespace

Route make_numpy_plan(CopyPlan::Input in, std::shared_ptr<CopyPlan>& plan) {
    const py::object& x = in.x;
    py::object dtype = x.attr("dtype");
    if (!rt::truth(dtype.attr("isnative"))) return Route::byte_order;
    // deepcopy keeps x's order: C for C-contiguous x and for strides whose
    // rows are further apart than their columns, Fortran for the others.
    py::object flags = x.attr("flags");
    py::tuple shape = x.attr("shape"), strides = x.attr("strides");
    Order order = Order::c;
    if (!rt::truth(flags.attr("c_contiguous"))) {
        const long long s0 = std::llabs(strides[0].cast<long long>());
        const long long s1 = std::llabs(strides[1].cast<long long>());
        if (rt::truth(flags.attr("f_contiguous"))) {
            order = Order::fortran;
        } else if (s0 < s1) {
            if (s0 == 0) return Route::layout;
            order = Order::fortran;
        }
    }
    in.rows = shape[0].cast<std::size_t>();
    in.cols = shape[1].cast<std::size_t>();
    if (in.rows == 0 || in.cols == 0) return Route::empty;
    using sizes::product_or_max;
    const auto itemsize = dtype.attr("itemsize").cast<std::size_t>();
    const std::size_t bytes = product_or_max(
        product_or_max(product_or_max(product_or_max(in.rounds, kLevels), in.rows), in.cols), itemsize);
    if (bytes > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return Route::too_large;
    if (!column_indices(in.pos, in.cols, in.columns)) return Route::column_position;
    Kernel kernel = Kernel::numpy;
    const auto code = py::str(dtype.attr("char")).cast<std::string>();
    if (rt::truth(flags.attr("aligned"))) {
        if (code == "d") kernel = Kernel::float64;
        if (code == "f") kernel = Kernel::float32;
    }
    plan = std::make_shared<NoisePlan>(std::move(in), order, kernel, dtype);
    return Route::planned;
}

}  // namespace jostlekit
