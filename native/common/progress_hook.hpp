// Progress bars of long calls, shown only while vemra.diagnoser.progress is
// imported and turned on. The module is found in sys.modules, never imported:
// with bars off, open() touches nothing but that lookup.
//
//     auto bar = progress_hook::open("Robustness.fit", [&] { return total; });
//     bar.update(1);                        // or bar.counter().update(1) in a worker
//
// The bar closes when `bar` goes out of scope, on every path out of the call.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace progress_hook {

namespace py = pybind11;

namespace detail {

constexpr const char* kModule = "vemra.diagnoser.progress";

// The open bar, or null once closed. Read and written with the GIL held.
struct Shared {
    PyObject* bar = nullptr;
    ~Shared() {
        if (bar && Py_IsInitialized()) {
            PyGILState_STATE gil = PyGILState_Ensure();
            Py_CLEAR(bar);
            PyGILState_Release(gil);
        }
    }
};

// The name given by the innermost Label of this thread (borrowed).
inline PyObject*& label_name() {
    thread_local PyObject* name = nullptr;
    return name;
}
inline const char*& label_text() {
    thread_local const char* text = nullptr;
    return text;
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
        if (!shared_ || !Py_IsInitialized()) return;
        py::gil_scoped_acquire gil;
        if (!shared_->bar) return;
        // Our own reference: the bar may close while its update runs.
        py::object bar = py::reinterpret_borrow<py::object>(shared_->bar);
        bar.attr("update")(n);
    }

private:
    friend class Bar;
    explicit Counter(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<detail::Shared> shared_;
};

// An open bar, closed when it goes out of scope. Empty when bars are off.
class Bar {
public:
    Bar() = default;
    explicit Bar(py::object bar) {
        if (bar.is_none()) return;
        shared_ = std::make_shared<detail::Shared>();
        shared_->bar = bar.release().ptr();
    }
    Bar(Bar&& other) noexcept = default;
    Bar& operator=(Bar&&) = delete;
    Bar(const Bar&) = delete;
    Bar& operator=(const Bar&) = delete;
    ~Bar() { close(); }

    void update(Py_ssize_t n = 1) const { Counter(shared_).update(n); }
    Counter counter() const { return Counter(shared_); }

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
    int unwinding_ = std::uncaught_exceptions();  // exceptions in flight when the bar opened
};

// While it lives, the next bar opened on this thread is described as
// "text (name)" instead of by its caller's own description. `name` must
// outlive the label.
class Label {
public:
    Label(const char* text, py::handle name)
        : name_(detail::label_name()), text_(detail::label_text()) {
        detail::label_name() = name.ptr();
        detail::label_text() = text;
    }
    ~Label() {
        detail::label_name() = name_;
        detail::label_text() = text_;
    }
    Label(const Label&) = delete;
    Label& operator=(const Label&) = delete;

private:
    PyObject* name_;
    const char* text_;
};

// Opens a bar described by `desc` when bars are on; `total()` (a Python
// object, called only then) gives the number of steps, None or an object that
// is not a count leaving it open-ended. Needs the GIL.
template <class Total>
Bar open(const char* desc, Total&& total) {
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
    py::object text = py::str(desc);
    if (PyObject* label = detail::label_name()) {
        detail::label_name() = nullptr;  // for this bar only, not for any opened inside its call
        py::str name = py::str(py::handle(label));
        text = py::str("{} ({})").attr("format")(detail::label_text(), name);
    }
    return Bar(module.attr("_open_bar")(text, steps));
}

}  // namespace progress_hook
