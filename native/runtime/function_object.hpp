// The layout of the native function object, shared by function.cpp (the type)
// and binding.cpp (argument binding).
#pragma once

#include "runtime/runtime.hpp"

namespace rt {

struct FunctionCore {
    ModulePtr module;
    FunctionInfo info;
    std::vector<py::object> param_names;  // interned str, one per named parameter
    std::size_t positional = 0;           // the first `positional` names; the others are keyword-only
    bool var_keyword = false;             // a last "**name" parameter takes other keywords
    Body body;                            // empty once the collector cleared the function
    Objects captures;                     // declared with rt::captures, visited by the collector
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // tuple or NULL
    PyObject* kwdefaults;   // dict of the keyword-only defaults or NULL
    PyObject* globals;      // the module's namespace, NULL once cleared
    PyObject* dict;         // __dict__, created on demand
    PyObject* code;         // __code__, created on demand
    PyObject* annotations;  // __annotations__, created on demand
    PyObject* weakrefs;
    FunctionCore* core;
};

// Binds positional and keyword arguments to the parameters the way CPython
// binds those of a plain `def`; with a "**name" parameter, its dict of the
// other keywords comes last. False with TypeError set on failure.
bool bind_arguments(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::vector<py::object>& out);

}  // namespace rt
