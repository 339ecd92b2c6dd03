// Module set-up (imports bound as module-level names, classes made by
// type()) and the lookup of those names at call time.
#include "runtime/runtime.hpp"

namespace rt {

// ---- Scope ----------------------------------------------------------------------

py::object Scope::g(const char* name) const { return lookup(*module_, name); }

// A scope without captures gets a shared empty vector, allocated once and never freed, so the
// returned reference stays valid.
const Objects& Scope::captures() const {
    static const Objects* none = new Objects();
    return captures_ ? *captures_ : *none;
}

// Lets the body_of template in runtime.hpp reach the captures at a point where Scope is only
// forward-declared.
const Objects& captures_of(const Scope& s) { return s.captures(); }

// Follows the order of a global name in Python: the module's namespace, then builtins. A module
// that binds its own "len" therefore hides the builtin one.
py::object lookup(const ModuleInfo& module, const char* name) {
    py::str key(name);
    PyObject* v = PyDict_GetItemWithError(module.globals, key.ptr());
    // A missing key returns NULL without an error, while a failed lookup leaves one set. Only the
    // first may go on to builtins or become a NameError.
    if (!v && !PyErr_Occurred()) {
        PyObject* builtins = PyEval_GetBuiltins();
        if (builtins) v = PyDict_GetItemWithError(builtins, key.ptr());
    }
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    // Both dict lookups return borrowed references, so the result takes its own before other code
    // can rebind the name.
    return py::reinterpret_borrow<py::object>(v);
}

// For a scope with qualname "fit" and frame "pkg.mod.fit", name and frame "cal" give
// "fit.<locals>.cal" and "pkg.mod.fit.cal". A lambda passes "<lambda>" as the name and a separate
// label as the frame.
FunctionInfo Scope::nested_info(const char* name, const char* frame,
                                std::vector<const char*> params) const {
    FunctionInfo info;
    info.name = name;
    info.qualname = info_.qualname + ".<locals>." + name;
    info.frame = info_.frame + "." + frame;
    info.params.assign(params.begin(), params.end());
    info.defaults = py::tuple();
    // Nested functions carry no line of their own; tracebacks show the enclosing function's.
    info.line = info_.line;
    return info;
}

// Adapts a step without captures to the common signature by ignoring the empty list it is given.
py::object Scope::generator(const char* name, std::function<py::object()> next) const {
    return nested_generator(
        name, [next = std::move(next)](const Objects&) { return next(); }, Objects());
}

py::object Scope::nested_generator(const char* name, GeneratorStep step, Objects captures) const {
    return make_generator(module_, name, info_.qualname + ".<locals>." + name,
                          info_.frame + "." + name, info_.line, std::move(step),
                          std::move(captures));
}

// ---- ClassBuilder ---------------------------------------------------------------

ClassBuilder::ClassBuilder(ModulePtr module, std::string name, const char* doc)
    : module_(std::move(module)), name_(std::move(name)) {
    // Set explicitly, because type() would otherwise take the module name from the globals of
    // whichever Python frame is running.
    ns_["__module__"] = py::str(module_->name);
    ns_["__qualname__"] = py::str(name_);
    // With a null or empty doc the key is left out, and type() then sets __doc__ to None.
    if (doc && *doc) ns_["__doc__"] = py::str(doc);
}

// Method "fit" of class "Model" in module "pkg.mod" gets the qualname "Model.fit" and the
// traceback name "pkg.mod.Model.fit".
py::object ClassBuilder::function(const Def& def, Body body) {
    FunctionInfo info;
    info.name = def.name;
    info.qualname = name_ + "." + def.name;
    info.frame = module_->name + "." + info.qualname;
    info.params.assign(def.params.begin(), def.params.end());
    info.defaults = def.defaults;
    // A std::string cannot be built from a null pointer.
    info.doc = def.doc ? def.doc : "";
    info.line = def.line;
    return make_function(module_, std::move(info), std::move(body));
}

void ClassBuilder::add(const Def& def, bool is_static, Body body) {
    py::object fn = function(def, std::move(body));
    // The wrapper stops attribute access from binding an instance, so the body receives just the
    // caller's arguments.
    if (is_static) {
        fn = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
        if (!fn) throw py::error_already_set();
    }
    // Adding a second definition under the same name replaces the first.
    ns_[def.name] = fn;
}

// type() copies the namespace, so methods added after this call do not reach the class already
// made.
py::object ClassBuilder::create() {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    return type(py::str(name_), bases_, ns_);
}

// ---- Module ---------------------------------------------------------------------

FunctionInfo Module::function_info(const Def& def) const {
    FunctionInfo info;
    info.name = def.name;
    info.qualname = def.name;
    info.frame = info_->name + "." + def.name;
    info.params.assign(def.params.begin(), def.params.end());
    info.defaults = def.defaults;
    info.doc = def.doc ? def.doc : "";
    info.line = def.line;
    return info;
}

namespace {
// Turns "pkg.sub.mod" into "pkg/sub/mod", without a file extension. The argument is taken by value
// and edited in place.
std::string source_path(std::string name) {
    for (auto& c : name) {
        if (c == '.') c = '/';
    }
    return name;
}

// CPython's "from module import name" failure for a missing name.
[[noreturn]] void raise_cannot_import(const py::object& from, const char* name) {
    py::object pkgname = py::getattr(from, "__name__", py::none());
    PyObject* path = PyModule_Check(from.ptr()) ? PyModule_GetFilenameObject(from.ptr()) : nullptr;
    // A module without a usable __file__ leaves an error set, which has to go before the message
    // is built. The text then says "unknown location".
    if (!path) PyErr_Clear();
    py::object pkgpath = path ? py::reinterpret_steal<py::object>(path) : py::object();
    py::str n(name);
    py::object msg;
    if (pkgpath) {
        msg = py::reinterpret_steal<py::object>(PyUnicode_FromFormat(
            "cannot import name %R from %R (%S)", n.ptr(), pkgname.ptr(), pkgpath.ptr()));
    } else {
        msg = py::reinterpret_steal<py::object>(PyUnicode_FromFormat(
            "cannot import name %R from %R (unknown location)", n.ptr(), pkgname.ptr()));
    }
    if (!msg) throw py::error_already_set();
    // The exception's name attribute receives the module imported from, not the missing name.
    PyErr_SetImportError(msg.ptr(), pkgname.ptr(), pkgpath ? pkgpath.ptr() : Py_None);
    throw py::error_already_set();
}
}  // namespace

// The info is filled in while still mutable, then shared as const with every function and class
// made from this module. Its globals pointer is borrowed, and module_ keeps the dict alive during
// set-up.
Module::Module(PyObject* module) : module_(py::reinterpret_borrow<py::object>(module)) {
    auto info = std::make_shared<ModuleInfo>();
    info->name = py::str(module_.attr("__name__")).cast<std::string>();
    info->file = source_path(info->name);
    info->globals = PyModule_GetDict(module);
    info_ = std::move(info);
}

// Setting the attribute writes to the same dict that lookup reads, so bound names are visible to
// native bodies at call time.
void Module::bind(const char* name, const py::object& value) const {
    if (PyObject_SetAttrString(module_.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

void Module::import_as(const char* module, const char* as) const {
    PyObject* m = PyImport_ImportModuleLevel(module, info_->globals, nullptr, nullptr, 0);
    if (!m) throw py::error_already_set();
    bind(as, py::reinterpret_steal<py::object>(m));
}

void Module::from_import(const char* module, std::vector<std::pair<const char*, const char*>> names,
                         int level) const {
    // A non-empty fromlist makes the import return the module named by the full dotted path
    // instead of its top-level package, and also loads listed submodules.
    py::list fromlist;
    for (const auto& n : names) fromlist.append(py::str(n.first));
    // The globals tell the import machinery which package a relative level starts from.
    PyObject* m = PyImport_ImportModuleLevel(module, info_->globals, nullptr,
                                             fromlist.ptr(), level);
    if (!m) throw py::error_already_set();
    py::object from = py::reinterpret_steal<py::object>(m);
    for (const auto& n : names) {
        PyObject* v = PyObject_GetAttrString(from.ptr(), n.first);
        if (!v) {
            // Only a missing attribute becomes an ImportError; any other exception raised by the
            // access passes through unchanged.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            raise_cannot_import(from, n.first);
        }
        // The pair {"a", nullptr} binds "a", and {"a", "b"} binds "b". Names are bound one at a
        // time, so those before a failing one stay bound.
        bind(n.second ? n.second : n.first, py::reinterpret_steal<py::object>(v));
    }
}

// Every C++ exception is turned into a Python error here, since none may unwind into the
// interpreter's C code. The Module lives only for the build; functions keep the shared info
// themselves.
int exec_module(PyObject* module, void (*build)(Module&)) {
    try {
        Module m(module);
        build(m);
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

}  // namespace rt
