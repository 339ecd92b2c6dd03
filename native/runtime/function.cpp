// The native function type: a callable with the attributes of a Python
// function (__name__, __qualname__, __module__, __doc__, __defaults__,
// __code__, __dict__, ...) that binds as a method through __get__.
#include "runtime/function_object.hpp"

#include <structmember.h>

namespace rt {
namespace {

// Runs the body on bound arguments and returns a new reference, or null with an exception set. An
// empty result means None if no error is pending, and failure otherwise. C++ exceptions are
// converted here so that none crosses into the interpreter's C code.
PyObject* call_body(FunctionObject* f, std::vector<py::object>& bound) {
    FunctionCore& core = *f->core;
    if (!f->globals || !core.body) {
        // Only reachable from a finalizer of the cycle the function was part of.
        PyErr_Format(PyExc_RuntimeError, "%U() was cleared by the garbage collector", f->name);
        return nullptr;
    }
    // Once this succeeds, Py_LeaveRecursiveCall must run exactly once. That is why the body's
    // exceptions are caught before that call and there is no return in between.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = nullptr;
    {
        Scope scope(core.module, core.info, &core.captures);
        try {
            py::object r = core.body(scope, bound);
            if (r) {
                result = r.release().ptr();
            } else if (!PyErr_Occurred()) {
                result = py::none().release().ptr();
            }
        } catch (...) {
            set_error_from_current_exception();
        }
    }
    Py_LeaveRecursiveCall();
    if (!result) add_traceback_frame(core.info.frame, core.module->file, core.info.line);
    return result;
}

// The entry point for every call, since tp_call also leads here through PyVectorcall_Call.
// PyVectorcall_NARGS strips the flag bit that the caller may set in `nargsf`. `bound` owns its
// references, so the arguments live until the body has returned.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    std::vector<py::object> bound;
    if (!bind_arguments(f, args, PyVectorcall_NARGS(nargsf), kwnames, bound)) return nullptr;
    // Held while the body runs, as a frame holds its function: the body and
    // its captures stay alive even if the caller's reference goes.
    py::object running = py::reinterpret_borrow<py::object>(self);
    return call_body(f, bound);
}

// Every Python object the function owns: its slots, its parameter names and
// the captures of its body. The module's namespace is visited through the
// function's own reference (globals), never through the shared ModuleInfo.
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->globals);
    Py_VISIT(f->dict);
    Py_VISIT(f->code);
    Py_VISIT(f->annotations);
    if (f->core) {
        for (const auto& p : f->core->param_names) Py_VISIT(p.ptr());
        // A capture can lead back to this function, and the collector can only find such a cycle
        // through references visited here.
        for (const auto& c : f->core->captures) Py_VISIT(c.ptr());
    }
    return 0;
}

// Breaks cycles. The name and qualified name (strings, in no cycle) stay for
// the error of a later call; the body goes with the captures it reads.
int fn_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->code);
    Py_CLEAR(f->annotations);
    if (f->core) {
        // The body and captures move into locals and the core is emptied before they are
        // destroyed. Destruction can run Python code that calls this function again, and it then
        // meets a null body, which call_body rejects. The explicit reset is needed because a
        // moved-from object has no specified content.
        Body body = std::move(f->core->body);
        f->core->body = nullptr;
        Objects captures = std::move(f->core->captures);
        f->core->captures.clear();
    }
    return 0;
}

void fn_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Untracked first, so that a collection started while members are released cannot traverse a
    // half-destroyed object.
    PyObject_GC_UnTrack(self);
    // Weak references are cleared while the slots are still intact, because their callbacks can
    // run Python code.
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    delete f->core;
    f->core = nullptr;
    PyObject_GC_Del(self);
}

PyObject* fn_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Access through the class gives the function itself; access through an instance gives a bound
// method that passes `obj` as the first argument. Both return a new reference.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Pickles by reference, as functions defined at class or module level do.
PyObject* fn_reduce(PyObject* self, PyObject*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // A string returned from __reduce__ makes pickle store a global name, which is looked up again
    // on loading. The qualified name must therefore lead to this same object.
    Py_INCREF(f->qualname);
    return f->qualname;
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int set_str(PyObject** slot, PyObject* value, const char* what) {
    // A null value means deletion, as in del f.__name__. Refusing it keeps both name slots
    // non-null, which the getters and the "%U" formats depend on.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    // Stores the new value before releasing the old one, so code run by the release never sees a
    // dangling slot.
    Py_SETREF(*slot, value);
    return 0;
}

PyObject* get_name(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_INCREF(f->name);
    return f->name;
}
int set_name(PyObject* self, PyObject* value, void*) {
    return set_str(&reinterpret_cast<FunctionObject*>(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_INCREF(f->qualname);
    return f->qualname;
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str(&reinterpret_cast<FunctionObject*>(self)->qualname, value, "__qualname__");
}

PyObject* get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject* d = f->defaults ? f->defaults : Py_None;
    Py_INCREF(d);
    return d;
}
int set_defaults(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Assigning None and deleting the attribute both leave a null slot, which means no defaults.
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    // bind_arguments subtracts the number of defaults from the positional count to find the first
    // parameter with one; a longer tuple would make that index negative. With two positional
    // parameters, a tuple of three is refused.
    if (value && PyTuple_GET_SIZE(value) > static_cast<Py_ssize_t>(f->core->positional)) {
        PyErr_SetString(PyExc_ValueError, "more defaults than parameters");
        return -1;
    }
    Py_XINCREF(value);
    // The slot is read on each call, so new defaults apply from the next call on.
    Py_XSETREF(f->defaults, value);
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject* d = f->kwdefaults ? f->kwdefaults : Py_None;
    Py_INCREF(d);
    return d;
}
// The captures are kept in the core and are not shown here, so this reads None even for a function
// that has some.
PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_globals(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject* g = f->globals ? f->globals : Py_None;
    Py_INCREF(g);
    return g;
}

PyObject* get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // The dict is created on first read and kept, so that an entry added through f.__annotations__
    // persists.
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    Py_INCREF(f->annotations);
    return f->annotations;
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(f->annotations, value);
    return 0;
}

// A code object with the function's real parameters, so that inspect and
// other tools read the signature as they read that of a plain def.
PyObject* build_code(FunctionObject* f) {
    const FunctionCore& core = *f->core;
    // Compiles a stub whose parameter list joins the declared ones, markers included: "self", "*"
    // and "k" give "def f(self, *, k): pass". The markers give the code object its keyword-only
    // and "**" flags. Defaults are absent because tools read them from the function's own
    // attributes.
    std::string src = "def f(";
    for (std::size_t i = 0; i < core.info.params.size(); ++i) {
        if (i) src += ", ";
        src += core.info.params[i];
    }
    src += "): pass\n";
    py::object module_code = py::reinterpret_steal<py::object>(
        Py_CompileString(src.c_str(), core.module->file.c_str(), Py_file_input));
    if (!module_code) return nullptr;
    // The stub's code object is a constant of the compiled module code, so the module code never
    // has to be executed.
    py::tuple consts = module_code.attr("co_consts");
    for (auto c : consts) {
        if (PyCode_Check(c.ptr())) {
            // Code objects are immutable, so `replace` makes a copy that carries the function's
            // current name and its declared line.
            py::dict changes;
            changes["co_name"] = py::reinterpret_borrow<py::object>(f->name);
            changes["co_firstlineno"] = core.info.line;
#if PY_VERSION_HEX >= 0x030B0000
            // The co_qualname field exists from Python 3.11 on.
            changes["co_qualname"] = py::reinterpret_borrow<py::object>(f->qualname);
#endif
            py::object code = c.attr("replace")(**changes);
            return code.release().ptr();
        }
    }
    PyErr_SetString(PyExc_SystemError, "no code object for a native function");
    return nullptr;
}

PyObject* get_code(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Built on first read and then cached, which spares functions nobody inspects the compilation.
    // Renaming the function afterwards leaves the cached code object's name as it was.
    if (!f->code) {
        try {
            f->code = build_code(f);
        } catch (...) {
            set_error_from_current_exception();
            return nullptr;
        }
        if (!f->code) return nullptr;
    }
    Py_INCREF(f->code);
    return f->code;
}

// A null setter makes an attribute read-only, as for __kwdefaults__, __globals__ and __code__.
PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null slot as None, so both members can still be read after fn_clear.
PyMemberDef fn_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A static type, as the interpreter's own: type(f).__module__ is then read
// from the name ("builtins"), while the __module__ member above serves the
// function objects. A heap type would show that member as its __module__.
PyTypeObject* function_type() {
    static PyTypeObject type{};
    static const bool ready = [] {
        PyVarObject head = {PyObject_HEAD_INIT(nullptr) 0};
        type.ob_base = head;
        type.tp_name = "function";
        type.tp_basicsize = sizeof(FunctionObject);
        // The method-descriptor flag lets the interpreter call obj.f(x) without creating a bound
        // method, passing obj first. That is valid only while fn_descr_get binds in the same way.
        type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                        Py_TPFLAGS_IMMUTABLETYPE;
        type.tp_dealloc = fn_dealloc;
        type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        type.tp_repr = fn_repr;
        type.tp_call = PyVectorcall_Call;
        type.tp_traverse = fn_traverse;
        type.tp_clear = fn_clear;
        type.tp_descr_get = fn_descr_get;
        type.tp_methods = fn_methods;
        type.tp_getset = fn_getset;
        type.tp_members = fn_members;
        // The interpreter reaches the weak reference list and the attribute dict through these
        // offsets. Both slots must start null, as make_function sets them.
        type.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
        type.tp_dictoffset = offsetof(FunctionObject, dict);
        return PyType_Ready(&type) == 0;
    }();
    if (!ready) throw py::error_already_set();
    return &type;
}

}  // namespace

namespace detail {
// A mismatch throws std::logic_error with the function's name and both counts, because the body
// would otherwise be given the wrong number of arguments.
void check_arity(const std::string& name, std::size_t params, std::size_t arity) {
    if (params != arity) {
        throw std::logic_error(name + ": the body takes " + std::to_string(arity) +
                               " arguments for " + std::to_string(params) + " parameters");
    }
}
}  // namespace detail

// Works in three stages: parse the parameter list, split the defaults, then build the object.
// Everything that can throw comes before or at the allocation. After it there are only plain
// stores, so no half-filled object ever has to be destroyed.
py::object make_function(ModulePtr module, FunctionInfo info, Body body, Objects captures) {
    auto core = std::make_unique<FunctionCore>();
    bool keyword_only = false;
    for (std::size_t i = 0; i < info.params.size(); ++i) {
        const std::string& p = info.params[i];
        if (p == "*") {
            if (keyword_only) throw std::logic_error(info.qualname + ": two * markers");
            keyword_only = true;
            // The marker adds no name; the names so far are the positional ones. For "self", "X",
            // "*", "k" there are three names and `positional` is 2.
            core->positional = core->param_names.size();
            continue;
        }
        // Tests for a leading "**". Such a parameter stays out of `param_names`, so a keyword that
        // spells its name is collected like any other.
        if (p.rfind("**", 0) == 0) {
            if (i + 1 != info.params.size()) throw std::logic_error(info.qualname + ": ** parameter not last");
            core->var_keyword = true;
            continue;
        }
        // Interning is what makes the pointer comparison in bind_arguments succeed in the usual
        // case.
        PyObject* s = PyUnicode_InternFromString(p.c_str());
        if (!s) throw py::error_already_set();
        core->param_names.push_back(py::reinterpret_steal<py::object>(s));
    }
    if (!keyword_only) core->positional = core->param_names.size();
    // The defaults belong to the last named parameters: those of positional
    // parameters go to __defaults__, those of keyword-only ones to __kwdefaults__.
    const std::size_t named = core->param_names.size();
    const std::size_t ndefaults = static_cast<std::size_t>(py::len(info.defaults));
    if (ndefaults > named) throw std::logic_error(info.qualname + ": more defaults than parameters");
    // Four names, two of them positional, with one default: 4 - 1 = 3 exceeds 2, so the first
    // keyword-only parameter would have none. The check also keeps the unsigned subtraction below
    // from wrapping.
    if (named - ndefaults > core->positional) {
        throw std::logic_error(info.qualname + ": a keyword-only parameter without a default");
    }
    // Four names, two positional, with three defaults: the last two defaults go to the
    // keyword-only parameters, and the first goes to the second positional one.
    const std::size_t keyword_defaults = named - core->positional;
    py::tuple positional_defaults(ndefaults - keyword_defaults);
    py::object kwdefaults;
    for (std::size_t i = 0; i < ndefaults - keyword_defaults; ++i) {
        positional_defaults[i] = info.defaults[i];
    }
    if (keyword_defaults) {
        py::dict d;
        for (std::size_t i = 0; i < keyword_defaults; ++i) {
            d[core->param_names[core->positional + i]] = info.defaults[ndefaults - keyword_defaults + i];
        }
        kwdefaults = d;
    }
    info.defaults = positional_defaults;
    py::str name(info.name), qualname(info.qualname), module_name(module->name);
    py::object doc = info.doc.empty() ? py::object(py::none()) : py::object(py::str(info.doc));
    // An empty tuple is stored as null, the form that the getter and the binder take for "no
    // defaults".
    py::object defaults = py::len(info.defaults) ? py::object(info.defaults) : py::object();
    // The function's slot is the one reference to its defaults.
    info.defaults = py::tuple();
    // Takes the function's own reference, the one fn_traverse visits. This must happen before
    // `module` is moved into the core on the next line.
    py::object globals = py::reinterpret_borrow<py::object>(module->globals);
    core->module = std::move(module);
    core->info = std::move(info);
    core->body = std::move(body);
    core->captures = std::move(captures);

    PyTypeObject* type = function_type();
    // The allocation does not zero the fields after the object header, so each of them must be
    // assigned before the object is tracked.
    auto* f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw py::error_already_set();
    f->vectorcall = fn_vectorcall;
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = module_name.release().ptr();
    f->doc = doc.release().ptr();
    f->defaults = defaults ? defaults.release().ptr() : nullptr;
    f->kwdefaults = kwdefaults ? kwdefaults.release().ptr() : nullptr;
    f->globals = globals.release().ptr();
    f->dict = nullptr;
    f->code = nullptr;
    f->annotations = nullptr;
    f->weakrefs = nullptr;
    // Ownership passes to the object here; fn_dealloc deletes the core.
    f->core = core.release();
    // Tracking comes last, since from here on a collection may traverse the object and read every
    // slot.
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace rt
