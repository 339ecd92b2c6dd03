// Progress bars of long calls, shown only while vemra.diagnoser.progress is
// imported and turned on. The module is found in sys.modules, never imported:
// with bars off, open() touches nothing but that lookup.
//
//     auto bar = progress_hook::open("Robustness.fit", "copies", [&] { return total; });
//     bar.update(1);                        // or bar.counter().update(1) in a worker
//     ...
//     bar.finish();                         // the call's last statement
//
// A bar counts units of work as each is done, in a unit it names. It shows at
// most total - 1 until finish(): it reaches its total only when the call
// returns. It closes when `bar` goes out of scope, on every path out of the
// call. A bar opened inside a Label's call that names a parent bar also
// counts its units on the parent (an overall bar over several calls).
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace progress_hook {

namespace py = pybind11;

namespace detail {

constexpr const char* kModule = "vemra.diagnoser.progress";

// The open bar (null once closed) and its counts. Read and written with the
// GIL held.
struct Shared {
    PyObject* bar = nullptr;
    Py_ssize_t total = -1;     // units of the whole call; -1 when open-ended
    Py_ssize_t done = 0;       // units counted
    Py_ssize_t shown = 0;      // units given to the bar
    Py_ssize_t passed_on = 0;  // units counted on the parent
    std::shared_ptr<Shared> parent;

    ~Shared() {
        if (bar && Py_IsInitialized()) {
            PyGILState_STATE gil = PyGILState_Ensure();
            Py_CLEAR(bar);
            PyGILState_Release(gil);
        }
    }

    static Py_ssize_t sum(Py_ssize_t a, Py_ssize_t b) {
        return a > PY_SSIZE_T_MAX - b ? PY_SSIZE_T_MAX : a + b;
    }

    // Counts n more units; the bar is advanced to them, short of its total
    // unless `complete`. The parent counts them too, up to this bar's total.
    void add(Py_ssize_t n, bool complete = false) {
        done = sum(done, n);
        Py_ssize_t target = done;
        if (total >= 0) target = complete ? total : std::min(done, total > 0 ? total - 1 : 0);
        if (bar && target > shown) {
            // Our own reference: the bar may close while its update runs.
            py::object own = py::reinterpret_borrow<py::object>(bar);
            const Py_ssize_t step = target - shown;
            shown = target;
            own.attr("update")(step);
        }
        if (!parent) return;
        Py_ssize_t pass = n;
        if (total >= 0) pass = complete ? total - passed_on : std::min(n, total - passed_on);
        if (pass <= 0) return;
        passed_on = sum(passed_on, pass);
        parent->add(pass);
    }
};

// What the innermost Label of this thread gives the next bar opened on it
// (borrowed: the label outlives that opening).
struct Pending {
    PyObject* name = nullptr;
    const char* text = nullptr;
    const std::shared_ptr<Shared>* parent = nullptr;
};
inline Pending& pending() {
    thread_local Pending p;
    return p;
}

// Takes the error being raised, if any, and sets it again when it goes.
class SavedError {
public:
#if PY_VERSION_HEX >= 0x030C0000
    SavedError() : error_(PyErr_GetRaisedException()) {}
    ~SavedError() { PyErr_SetRaisedException(error_); }
    bool set() const { return error_ != nullptr; }

private:
    PyObject* error_;
#else
    SavedError() { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~SavedError() { PyErr_Restore(type_, value_, traceback_); }
    bool set() const { return type_ != nullptr; }

private:
    PyObject *type_, *value_, *traceback_;
#endif
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;
};

// total as a non-negative Python int, or None when it is not a count.
inline py::object count(py::object total) {
    PyObject* n = PyNumber_Index(total.ptr());
    if (!n) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    py::object value = py::reinterpret_steal<py::object>(n);
    int negative = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    return negative ? py::none() : value;
}

}  // namespace detail

// Advances a bar; copies go to worker threads. Callable from any thread, with
// or without the GIL; does nothing once the bar is closed or when bars are off.
class Counter {
public:
    Counter() = default;

    void update(Py_ssize_t n = 1) const {
        if (!shared_ || n <= 0 || !Py_IsInitialized()) return;
        py::gil_scoped_acquire gil;
        if (!shared_->bar) return;
        shared_->add(n);
    }

    // Whether a bar is open to count on (checked before work done only to count).
    bool active() const { return shared_ && shared_->bar; }

private:
    friend class Bar;
    friend class Label;
    explicit Counter(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<detail::Shared> shared_;
};

// An open bar, closed when it goes out of scope. Empty when bars are off.
class Bar {
public:
    Bar() = default;
    Bar(py::object bar, Py_ssize_t total, std::shared_ptr<detail::Shared> parent)
        : unwinding_(std::uncaught_exceptions()) {
        if (bar.is_none()) return;
        shared_ = std::make_shared<detail::Shared>();
        shared_->total = total;
        shared_->parent = std::move(parent);
        shared_->bar = bar.release().ptr();
    }
    Bar(Bar&& other) noexcept = default;
    Bar& operator=(Bar&&) = delete;
    Bar(const Bar&) = delete;
    Bar& operator=(const Bar&) = delete;
    ~Bar() { close(); }

    void update(Py_ssize_t n = 1) const { Counter(shared_).update(n); }
    Counter counter() const { return Counter(shared_); }

    // Describes the bar by `text` from now on (for a call of several stages,
    // the stage it is in). Needs the GIL.
    void describe(const py::str& text) const {
        if (!shared_ || !shared_->bar) return;
        py::object own = py::reinterpret_borrow<py::object>(shared_->bar);
        own.attr("set_description_str")(text);
    }

    // The call's work is done: the bar shows its total and closes. Needs the GIL.
    void finish() {
        if (!shared_ || !shared_->bar) return;
        shared_->add(0, true);
        close();
    }

    // Closes the bar, keeping the error being raised, if any. An error of the
    // bar's own close is reported as unraisable; a KeyboardInterrupt there is
    // raised again at the next check for signals, unless one is on its way out.
    void close() noexcept {
        if (!shared_ || !Py_IsInitialized()) return;
        PyGILState_STATE gil = PyGILState_Ensure();
        PyObject* bar = shared_->bar;
        shared_->bar = nullptr;
        if (bar) {
            detail::SavedError pending;
            PyObject* r = PyObject_CallMethod(bar, "close", nullptr);
            if (r) {
                Py_DECREF(r);
            } else if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
                PyErr_Clear();
                if (std::uncaught_exceptions() <= unwinding_ && !pending.set()) PyErr_SetInterrupt();
            } else {
                PyErr_WriteUnraisable(bar);
            }
            Py_DECREF(bar);
        }
        PyGILState_Release(gil);
    }

private:
    std::shared_ptr<detail::Shared> shared_;
    // Exceptions already on their way out when the bar opened: a fit may run
    // in a destructor during another unwind.
    int unwinding_ = 0;
};

// While it lives, the next bar opened on this thread is described as
// "text (name)" instead of by its caller's own description, and counts its
// units on `parent` too, if that is open. `name` must outlive the label.
class Label {
public:
    Label(const char* text, py::handle name, const Bar& parent = Bar())
        : saved_(detail::pending()), parent_(parent.counter().shared_) {
        detail::pending() = {name.ptr(), text, parent_ ? &parent_ : nullptr};
    }
    ~Label() { detail::pending() = saved_; }
    Label(const Label&) = delete;
    Label& operator=(const Label&) = delete;

private:
    detail::Pending saved_;
    std::shared_ptr<detail::Shared> parent_;
};

// Opens a bar described by `desc` when bars are on, counting in `unit`
// ("copies", "plots", ...); `total()` (a Python object, called only then)
// gives the number of units, None or an object that is not a count leaving it
// open-ended. Needs the GIL.
template <class Total>
Bar open(const char* desc, const char* unit, Total&& total) {
    PyObject* found = PyImport_GetModule(py::str(detail::kModule).ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return Bar();
    }
    py::object module = py::reinterpret_steal<py::object>(found);
    py::object enabled = py::getattr(module, "_enabled", py::none());
    if (enabled.is_none()) return Bar();  // still being imported
    py::object on = enabled();
    int truth = PyObject_IsTrue(on.ptr());
    if (truth < 0) throw py::error_already_set();
    if (!truth) return Bar();

    py::object steps;
    try {
        steps = detail::count(py::object(total()));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        steps = py::none();
    }
    Py_ssize_t units = -1;
    if (!steps.is_none()) {
        units = PyLong_AsSsize_t(steps.ptr());
        if (units == -1 && PyErr_Occurred()) {  // too many to count: open-ended
            PyErr_Clear();
            steps = py::none();
        }
    }
    py::object text = py::str(desc);
    std::shared_ptr<detail::Shared> parent;
    detail::Pending& label = detail::pending();
    if (label.name) {
        py::str name = py::str(py::handle(label.name));
        text = py::str("{} ({})").attr("format")(label.text, name);
        if (label.parent) parent = *label.parent;
        label = detail::Pending();  // for this bar only, not for any opened inside its call
    }
    py::object bar = module.attr("_open_bar")(text, steps, unit);
    return Bar(std::move(bar), units, std::move(parent));
}

}  // namespace progress_hook
