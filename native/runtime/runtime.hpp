// Internal runtime shared (by compilation, not by linking) by every extension
// module of the package. It gives native code the shape of ordinary Python:
// function objects with real __defaults__ and CPython's argument errors,
// classes made by type(), module globals looked up at call time, and one
// traceback frame per function on every exception that leaves it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace rt {

// The module a function belongs to: its dotted name, the source path shown in
// tracebacks ("vemra/diagnoser/jostlekit") and its namespace.
struct ModuleInfo {
    std::string name;
    std::string file;
    py::dict globals;
};
using ModulePtr = std::shared_ptr<const ModuleInfo>;

class Scope;

// A module-level name of `module`, looked up now; NameError when missing.
py::object lookup(const ModuleInfo& module, const char* name);

using Body = std::function<py::object(Scope&, std::vector<py::object>&)>;

// Everything a native function needs besides its body.
struct FunctionInfo {
    std::string name;      // __name__
    std::string qualname;  // __qualname__
    std::string frame;     // traceback name: module.Class.method[.nested]
    std::vector<std::string> params;
    py::tuple defaults;    // for the last len(defaults) parameters
    std::string doc;
    int line = 1;
};

// A method or function definition as written in a module's source.
struct Def {
    const char* name;
    std::vector<const char*> params;
    py::tuple defaults = py::tuple();
    const char* doc = "";
    int line = 1;
};

// Creates the Python function object.
py::object make_function(ModulePtr module, FunctionInfo info, Body body);

// Creates an iterator that behaves like a generator expression: `next`
// returns the next item, or a null object when exhausted.
py::object make_generator(ModulePtr module, std::string name, std::string qualname,
                          std::string frame, int line, std::function<py::object()> next);

// ---- adapting typed C++ callables -----------------------------------------

namespace detail {
template <class T>
struct callable_traits : callable_traits<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(Scope&, A...) const> {
    static constexpr std::size_t arity = sizeof...(A);
    using result = R;
};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(Scope&, A...)> : callable_traits<R (C::*)(Scope&, A...) const> {};
template <class R, class... A>
struct callable_traits<R (*)(Scope&, A...)> {
    static constexpr std::size_t arity = sizeof...(A);
    using result = R;
};

template <class F, std::size_t... I>
py::object invoke(F& f, Scope& s, std::vector<py::object>& args, std::index_sequence<I...>) {
    using R = typename callable_traits<std::decay_t<F>>::result;
    if constexpr (std::is_void_v<R>) {
        f(s, args[I]...);
        return py::none();
    } else {
        return py::object(f(s, args[I]...));
    }
}

void check_arity(const std::string& name, std::size_t params, std::size_t arity);
}  // namespace detail

// Wraps `f(Scope&, py::object...)` (one object per parameter) as a Body.
template <class F>
Body body_of(const std::string& name, std::size_t nparams, F f) {
    constexpr std::size_t n = detail::callable_traits<std::decay_t<F>>::arity;
    detail::check_arity(name, nparams, n);
    return [f = std::move(f)](Scope& s, std::vector<py::object>& args) mutable {
        return detail::invoke(f, s, args, std::make_index_sequence<n>{});
    };
}

// ---- a running call ---------------------------------------------------------

class Scope {
public:
    Scope(ModulePtr module, const FunctionInfo& info) : module_(std::move(module)), info_(info) {}

    // A module-level name, looked up now; NameError when it is missing.
    py::object g(const char* name) const;

    // A function defined inside this one ("fit.<locals>.cal_robust").
    template <class F>
    py::object def(const char* name, std::vector<const char*> params, F f) const {
        FunctionInfo info = nested_info(name, name, std::move(params));
        Body b = body_of(info.qualname, info.params.size(), std::move(f));
        return make_function(module_, std::move(info), std::move(b));
    }

    // A lambda defined inside this one; `frame` names it in tracebacks.
    template <class F>
    py::object lambda(const char* frame, std::vector<const char*> params, F f) const {
        FunctionInfo info = nested_info("<lambda>", frame, std::move(params));
        Body b = body_of(info.qualname, info.params.size(), std::move(f));
        return make_function(module_, std::move(info), std::move(b));
    }

    // A generator expression defined inside this one.
    py::object generator(const char* name, std::function<py::object()> next) const;

    const FunctionInfo& info() const { return info_; }
    const ModulePtr& module() const { return module_; }

private:
    FunctionInfo nested_info(const char* name, const char* frame,
                             std::vector<const char*> params) const;

    ModulePtr module_;
    const FunctionInfo& info_;
};

// ---- classes and module set-up -----------------------------------------------

// Builds a plain class: type(name, (), namespace) with the methods in the
// order they are added.
class ClassBuilder {
public:
    ClassBuilder(ModulePtr module, std::string name, const char* doc = "");

    template <class F>
    ClassBuilder& method(const Def& def, F f) {
        add(def, false, body_of(name_ + "." + def.name, def.params.size(), std::move(f)));
        return *this;
    }
    template <class F>
    ClassBuilder& static_method(const Def& def, F f) {
        add(def, true, body_of(name_ + "." + def.name, def.params.size(), std::move(f)));
        return *this;
    }
    // A class attribute built from a function of this class (for example a
    // functools.cached_property); `wrap` receives the function object.
    template <class F>
    ClassBuilder& wrapped_method(const Def& def, const py::object& wrap, F f) {
        py::object fn = function(def, body_of(name_ + "." + def.name, def.params.size(), std::move(f)));
        ns_[def.name] = wrap(fn);
        return *this;
    }

    py::object create();

private:
    py::object function(const Def& def, Body body);
    void add(const Def& def, bool is_static, Body body);

    ModulePtr module_;
    std::string name_;
    py::dict ns_;
};

// A module being executed (the exec slot of multi-phase initialisation).
class Module {
public:
    explicit Module(PyObject* module);

    const ModulePtr& info() const { return info_; }
    void bind(const char* name, const py::object& value) const;

    // import numpy as np
    void import_as(const char* module, const char* as) const;
    // from module import a [as b], ... ; level 1 for a relative import
    void from_import(const char* module,
                     std::vector<std::pair<const char*, const char*>> names,
                     int level = 0) const;

    ClassBuilder cls(const char* name, const char* doc = "") const {
        return ClassBuilder(info_, name, doc);
    }

private:
    py::object module_;
    ModulePtr info_;
};

// Runs `build` as a module's exec slot; returns 0, or -1 with the error set.
int exec_module(PyObject* module, void (*build)(Module&));

// ---- errors -------------------------------------------------------------------

// Sets the Python error for the exception being handled (inside catch (...)).
void set_error_from_current_exception() noexcept;
// Adds the traceback entry of a native function to the error being raised.
void add_traceback_frame(const std::string& frame, const std::string& file, int line) noexcept;

[[noreturn]] void raise(PyObject* type, const std::string& message);
// UnboundLocalError for a local read before any assignment.
[[noreturn]] void raise_unbound_local(const char* name);
// Sets the TypeError of a keyword that is not a string (CPython's text).
void set_keywords_must_be_strings(PyObject* name);

// A local variable that may be read before it is assigned.
class Local {
public:
    explicit Local(const char* name) : name_(name) {}
    Local& operator=(py::object value) {
        value_ = std::move(value);
        return *this;
    }
    bool bound() const { return static_cast<bool>(value_); }
    const py::object& get() const {
        if (!value_) raise_unbound_local(name_);
        return value_;
    }

private:
    const char* name_;
    py::object value_;
};

// ---- small Python idioms ------------------------------------------------------

inline bool truth(const py::handle& h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// a <op> b as an object (elementwise for arrays); op is Py_EQ, Py_LT, ...
inline py::object compare(const py::handle& a, const py::handle& b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline py::object compare_eq(const py::handle& a, const py::handle& b) { return compare(a, b, Py_EQ); }
// `if a == b:`; like the interpreter, no shortcut for identical objects
inline bool eq(const py::handle& a, const py::handle& b) { return truth(compare(a, b, Py_EQ)); }
inline bool eq(const py::handle& a, const char* b) { return eq(a, py::str(b)); }
// slice(start, stop)
inline py::object slice(const py::handle& start, const py::handle& stop) {
    PyObject* r = PySlice_New(start.ptr(), stop.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
// a, b, ... = iterable: exactly n items, with the interpreter's errors
std::vector<py::object> unpack(const py::handle& iterable, std::size_t n);
inline bool exact_type(const py::handle& h, PyTypeObject* type) { return Py_TYPE(h.ptr()) == type; }
// The slice `:`
inline py::object colon() { return py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)); }
// len(obj)
inline Py_ssize_t length(const py::handle& h) {
    Py_ssize_t n = PyObject_Length(h.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}
// [a, b, ...]
template <class... T>
py::list list(T&&... items) {
    py::list l;
    (l.append(std::forward<T>(items)), ...);
    return l;
}

// Releases the GIL for native work that touches no Python object.
class NoGil {
public:
    NoGil() : state_(PyEval_SaveThread()) {}
    ~NoGil() { PyEval_RestoreThread(state_); }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace rt

// Defines the module entry PyInit_<name> with multi-phase initialisation:
// the interpreter creates the module, then `build` runs as its exec slot.
#define RT_MODULE(name, dotted_name, doc, build)                                              \
    static int rt_exec_##name(PyObject* module) { return ::rt::exec_module(module, build); } \
    static PyModuleDef_Slot rt_slots_##name[] = {                                            \
        {Py_mod_exec, reinterpret_cast<void*>(rt_exec_##name)}, {0, nullptr}};               \
    static PyModuleDef rt_definition_##name = {                                              \
        PyModuleDef_HEAD_INIT, dotted_name, doc, 0, nullptr, rt_slots_##name,                \
        nullptr, nullptr, nullptr};                                                          \
    PyMODINIT_FUNC PyInit_##name(void) { return PyModuleDef_Init(&rt_definition_##name); }
