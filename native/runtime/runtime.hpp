// Internal runtime shared (by compilation, not by linking) by every extension
// module of the package. It gives native code the shape of ordinary Python:
// function objects with real __defaults__ and CPython's argument errors,
// classes made by type(), module globals looked up at call time, and one
// traceback frame per function on every exception that leaves it.
#pragma once

#include <pybind11/pybind11.h>

#if __has_include(<pthread.h>)
#include <pthread.h>
#define RT_HAVE_PTHREAD 1
#else
#define RT_HAVE_PTHREAD 0
#endif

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
// tracebacks ("vemra/diagnoser/jostlekit") and its namespace. The namespace
// is borrowed: the module holds it while it is executed, and every function
// and generator object made for it holds a reference of its own, which the
// garbage collector sees, for as long as it may run.
struct ModuleInfo {
    std::string name;
    std::string file;
    PyObject* globals = nullptr;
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

// Python objects that a nested function or generator keeps for its body,
// declared with rt::captures(a, b, ...). The function or generator object owns
// them, shows them to the garbage collector (so that a cycle through them can
// be freed) and passes them to the body at every call, before its parameters.
// A body must not hold Python objects of its own in its C++ captures: those
// the collector cannot see.
template <class... T>
struct Captures {
    static_assert((std::is_base_of_v<py::object, T> && ...),
                  "captures are Python objects: py::object, py::list, py::dict, ...");
    std::tuple<T...> values;

    std::vector<py::object> objects() const {
        return std::apply([](const auto&... v) { return std::vector<py::object>{py::object(v)...}; },
                          values);
    }
};
template <class... T>
Captures<std::decay_t<T>...> captures(T&&... values) {
    return {std::tuple<std::decay_t<T>...>(std::forward<T>(values)...)};
}

using Objects = std::vector<py::object>;

// Creates the Python function object; `captures` are handed to the body
// through Scope::captures().
py::object make_function(ModulePtr module, FunctionInfo info, Body body, Objects captures = {});

// Creates an iterator that behaves like a generator expression: `next`
// receives the captures and returns the next item, or a null object when
// exhausted.
using GeneratorStep = std::function<py::object(const Objects& captures)>;
py::object make_generator(ModulePtr module, std::string name, std::string qualname,
                          std::string frame, int line, GeneratorStep next, Objects captures = {});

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

// The number of values a body receives: every parameter but a "*" marker.
template <class S>
std::size_t bound_count(const std::vector<S>& params) {
    std::size_t n = 0;
    for (const auto& p : params) n += std::string(p) == "*" ? 0 : 1;
    return n;
}

template <class... T>
struct types {};

// f(s, captures as T..., args...)
template <class... T, class F, std::size_t... C, std::size_t... I>
py::object invoke_captured(types<T...>, F& f, Scope& s, const Objects& caps,
                           std::vector<py::object>& args, std::index_sequence<C...>,
                           std::index_sequence<I...>) {
    using R = typename callable_traits<std::decay_t<F>>::result;
    if constexpr (std::is_void_v<R>) {
        f(s, py::reinterpret_borrow<T>(caps[C])..., args[I]...);
        return py::none();
    } else {
        return py::object(f(s, py::reinterpret_borrow<T>(caps[C])..., args[I]...));
    }
}

// f(captures as T...) for a generator step
template <class... T, class F, std::size_t... C>
py::object step_captured(types<T...>, F& f, const Objects& caps, std::index_sequence<C...>) {
    return py::object(f(py::reinterpret_borrow<T>(caps[C])...));
}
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

// The captures of the function a Scope runs (Scope::captures()).
const Objects& captures_of(const Scope& s);

// Wraps `f(Scope&, captures..., py::object...)`, declared captures first and
// then one object per parameter, as a Body.
template <class... T, class F>
Body body_of(const std::string& name, std::size_t nparams, const Captures<T...>&, F f) {
    constexpr std::size_t n = detail::callable_traits<std::decay_t<F>>::arity;
    constexpr std::size_t c = sizeof...(T);
    static_assert(n >= c, "the body takes its captures before its parameters");
    detail::check_arity(name, nparams, n - c);
    return [f = std::move(f)](Scope& s, std::vector<py::object>& args) mutable {
        return detail::invoke_captured(detail::types<T...>{}, f, s, captures_of(s), args,
                                       std::make_index_sequence<c>{},
                                       std::make_index_sequence<n - c>{});
    };
}

// ---- a running call ---------------------------------------------------------

class Scope {
public:
    Scope(ModulePtr module, const FunctionInfo& info, const Objects* captures = nullptr)
        : module_(std::move(module)), info_(info), captures_(captures) {}

    // A module-level name, looked up now; NameError when it is missing.
    py::object g(const char* name) const;

    // A function defined inside this one ("fit.<locals>.cal_robust").
    template <class F>
    py::object def(const char* name, std::vector<const char*> params, F f) const {
        FunctionInfo info = nested_info(name, name, std::move(params));
        Body b = body_of(info.qualname, detail::bound_count(info.params), std::move(f));
        return make_function(module_, std::move(info), std::move(b));
    }

    // The same with Python objects captured from this call:
    //   s.def("cal", {"row"}, rt::captures(order, table),
    //         [](rt::Scope&, const py::object& order, const py::dict& table, py::object row) {...})
    template <class... T, class F>
    py::object def(const char* name, std::vector<const char*> params, Captures<T...> caps,
                   F f) const {
        FunctionInfo info = nested_info(name, name, std::move(params));
        Body b = body_of(info.qualname, detail::bound_count(info.params), caps, std::move(f));
        return make_function(module_, std::move(info), std::move(b), caps.objects());
    }

    // A lambda defined inside this one; `frame` names it in tracebacks.
    template <class F>
    py::object lambda(const char* frame, std::vector<const char*> params, F f) const {
        FunctionInfo info = nested_info("<lambda>", frame, std::move(params));
        Body b = body_of(info.qualname, detail::bound_count(info.params), std::move(f));
        return make_function(module_, std::move(info), std::move(b));
    }
    template <class... T, class F>
    py::object lambda(const char* frame, std::vector<const char*> params, Captures<T...> caps,
                      F f) const {
        FunctionInfo info = nested_info("<lambda>", frame, std::move(params));
        Body b = body_of(info.qualname, detail::bound_count(info.params), caps, std::move(f));
        return make_function(module_, std::move(info), std::move(b), caps.objects());
    }

    // A generator expression defined inside this one.
    py::object generator(const char* name, std::function<py::object()> next) const;
    // The same with captures, passed to each step:
    //   s.generator("genexpr", rt::captures(self, x), [n = 0](const py::object& self,
    //                                                         const py::object& x) mutable {...})
    template <class... T, class F>
    py::object generator(const char* name, Captures<T...> caps, F next) const {
        GeneratorStep step = [next = std::move(next)](const Objects& c) mutable {
            return detail::step_captured(detail::types<T...>{}, next, c,
                                         std::make_index_sequence<sizeof...(T)>{});
        };
        return nested_generator(name, std::move(step), caps.objects());
    }

    const FunctionInfo& info() const { return info_; }
    const ModulePtr& module() const { return module_; }
    // The captures of the running function (empty for one without).
    const Objects& captures() const;

private:
    FunctionInfo nested_info(const char* name, const char* frame,
                             std::vector<const char*> params) const;
    py::object nested_generator(const char* name, GeneratorStep step, Objects captures) const;

    ModulePtr module_;
    const FunctionInfo& info_;
    const Objects* captures_;
};

// ---- classes and module set-up -----------------------------------------------

// Builds a plain class: type(name, (), namespace) with the methods in the
// order they are added.
class ClassBuilder {
public:
    ClassBuilder(ModulePtr module, std::string name, const char* doc = "");

    template <class F>
    ClassBuilder& method(const Def& def, F f) {
        add(def, false, body_of(name_ + "." + def.name, detail::bound_count(def.params), std::move(f)));
        return *this;
    }
    template <class F>
    ClassBuilder& static_method(const Def& def, F f) {
        add(def, true, body_of(name_ + "." + def.name, detail::bound_count(def.params), std::move(f)));
        return *this;
    }
    // A class attribute built from a function of this class (for example a
    // functools.cached_property); `wrap` receives the function object.
    template <class F>
    ClassBuilder& wrapped_method(const Def& def, const py::object& wrap, F f) {
        py::object fn = function(def, body_of(name_ + "." + def.name, detail::bound_count(def.params), std::move(f)));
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

    // A module-level function, `def name(params): ...`, to bind.
    template <class F>
    py::object function(const Def& def, F f) const {
        return make_function(info_, function_info(def), body_of(def.name, detail::bound_count(def.params), std::move(f)));
    }

private:
    FunctionInfo function_info(const Def& def) const;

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

// The new reference a C API call returned, or its error thrown when it
// returned NULL.
inline py::object steal(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

inline bool truth(const py::handle& h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// a <op> b as an object (elementwise for arrays); op is Py_EQ, Py_LT, ...
inline py::object compare(const py::handle& a, const py::handle& b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}
inline py::object compare_eq(const py::handle& a, const py::handle& b) { return compare(a, b, Py_EQ); }
// `if a == b:`; like the interpreter, no shortcut for identical objects
inline bool eq(const py::handle& a, const py::handle& b) { return truth(compare(a, b, Py_EQ)); }
inline bool eq(const py::handle& a, const char* b) { return eq(a, py::str(b)); }
// slice(start, stop)
inline py::object slice(const py::handle& start, const py::handle& stop) {
    return steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}
// a, b, ... = iterable: exactly n items, with the interpreter's errors
std::vector<py::object> unpack(const py::handle& iterable, std::size_t n);
inline bool exact_type(const py::handle& h, PyTypeObject* type) { return Py_TYPE(h.ptr()) == type; }
// The slice `:`
inline py::object colon() { return steal(PySlice_New(nullptr, nullptr, nullptr)); }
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

// Defers a pthread_cancel of this thread until the guard is gone. A cancel
// skips every native cleanup on the thread's stack (runtime/thread_exit.cpp),
// so a region holding a lock that other threads wait for runs under one,
// declared before the lock so that it ends after the lock is released. A
// cancel requested meanwhile acts at the first cancellation point after it.
class NoCancel {
public:
#if RT_HAVE_PTHREAD
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel() {
        int ignored;
        pthread_setcancelstate(old_, &ignored);
    }
#else
    NoCancel() = default;
#endif
    NoCancel(const NoCancel&) = delete;
    NoCancel& operator=(const NoCancel&) = delete;

private:
#if RT_HAVE_PTHREAD
    int old_ = PTHREAD_CANCEL_ENABLE;
#endif
};

}  // namespace rt

// The types and some state of the runtime are process-wide statics, so a
// subinterpreter that checks its extensions gets an ImportError instead of
// sharing them (3.12 and later; older releases have no such check).
#if PY_VERSION_HEX >= 0x030C0000
#define RT_SINGLE_INTERPRETER_SLOT \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define RT_SINGLE_INTERPRETER_SLOT
#endif

// Defines the module entry PyInit_<name> with multi-phase initialisation:
// the interpreter creates the module, then `build` runs as its exec slot.
#define RT_MODULE(name, dotted_name, doc, build)                                              \
    static int rt_exec_##name(PyObject* module) { return ::rt::exec_module(module, build); } \
    static PyModuleDef_Slot rt_slots_##name[] = {                                            \
        {Py_mod_exec, reinterpret_cast<void*>(rt_exec_##name)},                              \
        RT_SINGLE_INTERPRETER_SLOT{0, nullptr}};                                             \
    static PyModuleDef rt_definition_##name = {                                              \
        PyModuleDef_HEAD_INIT, dotted_name, doc, 0, nullptr, rt_slots_##name,                \
        nullptr, nullptr, nullptr};                                                          \
    PyMODINIT_FUNC PyInit_##name(void) { return PyModuleDef_Init(&rt_definition_##name); }
