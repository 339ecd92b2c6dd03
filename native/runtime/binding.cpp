// Argument binding with the interpreter's own rules and messages for
// functions whose parameters are positional-or-keyword, then possibly
// keyword-only after a "*", the last one possibly a "**name" that collects
// the other keywords. The messages name
// the function by its bare __name__ ("fit() takes ..."), as they read for a
// plain module-level def.
#include "runtime/function_object.hpp"

namespace rt {
namespace {

// Runs only after the keywords have been bound, so `bound` shows which keyword-only arguments were
// given. It sets the exception and returns; bind_arguments reports the failure. For two positional
// parameters, one with a default, and three arguments, the text is "f() takes from 1 to 2
// positional arguments but 3 were given".
void too_many_positional(FunctionObject* f, Py_ssize_t given, const std::vector<py::object>& bound) {
    Py_ssize_t argcount = static_cast<Py_ssize_t>(f->core->positional);
    Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    bool plural;
    py::object sig;
    if (defcount) {
        plural = true;
        sig = py::reinterpret_steal<py::object>(
            PyUnicode_FromFormat("from %zd to %zd", argcount - defcount, argcount));
    } else {
        // Zero takes the plural too: "takes 0 positional arguments".
        plural = argcount != 1;
        sig = py::reinterpret_steal<py::object>(PyUnicode_FromFormat("%zd", argcount));
    }
    if (!sig) return;
    // Keyword-only arguments given are counted as the interpreter counts them.
    Py_ssize_t kwonly_given = 0;
    for (std::size_t i = f->core->positional; i < f->core->param_names.size(); ++i) {
        if (bound[i]) ++kwonly_given;
    }
    py::object kwonly_sig = py::str("");
    if (kwonly_given) {
        // For f(a, *, b) called as f(1, 2, b=3), this yields "takes 1 positional argument but 2
        // positional arguments (and 1 keyword-only argument) were given".
        kwonly_sig = py::reinterpret_steal<py::object>(PyUnicode_FromFormat(
            " positional argument%s (and %zd keyword-only argument%s)", given != 1 ? "s" : "", kwonly_given,
            kwonly_given != 1 ? "s" : ""));
        if (!kwonly_sig) return;
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
                 f->name, sig.ptr(), plural ? "s" : "", given, kwonly_sig.ptr(),
                 given == 1 && !kwonly_given ? "was" : "were");
}

// `end` is the count of positional parameters without a default. All of them are scanned again, so
// the message names every gap and not just the first one found. The caller has seen at least one
// empty slot, so `names` is not empty, which the last branch relies on when it indexes from the
// end.
void missing_arguments(FunctionObject* f, const std::vector<py::object>& bound, Py_ssize_t end) {
    py::list names;
    for (Py_ssize_t i = 0; i < end; ++i) {
        if (!bound[i]) names.append(py::repr(f->core->param_names[i]));
    }
    Py_ssize_t len = static_cast<Py_ssize_t>(names.size());
    py::object text;
    if (len == 1) {
        text = names[0];
    } else if (len == 2) {
        text = steal(PyUnicode_FromFormat("%U and %U", names[0].ptr(), names[1].ptr()));
    } else {
        // Three or more names: for a, b and c the tail is ", 'b', and 'c'" and the head holds 'a',
        // giving "'a', 'b', and 'c'".
        py::object tail = steal(PyUnicode_FromFormat(", %U, and %U", names[len - 2].ptr(),
                                                     names[len - 1].ptr()));
        py::list head;
        for (Py_ssize_t i = 0; i < len - 2; ++i) head.append(names[i]);
        text = py::str(", ").attr("join")(head) + tail;
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %i required positional argument%s: %U",
                 f->name, static_cast<int>(len), len == 1 ? "" : "s", text.ptr());
}

#if PY_VERSION_HEX >= 0x030D0000
// Python 3.13 ends the unexpected-keyword message with the closest parameter
// name, computed by the same routine the interpreter uses for its functions.
void suggest_keyword(FunctionObject* f, PyObject* keyword) noexcept {
    // Takes the pending error out of the thread state, because the import and the call below must
    // not run with an exception set. Each path then puts it back or replaces it.
    PyObject* error = PyErr_GetRaisedException();
    try {
        py::list names;
        for (const auto& name : f->core->param_names) names.append(name);
        py::object hint = py::module_::import("_suggestions").attr("_generate_suggestions")(
            names, py::handle(keyword));
        if (!hint.is_none()) {
            py::object text = py::reinterpret_steal<py::object>(
                PyUnicode_FromFormat("%S. Did you mean '%S'?", error, hint.ptr()));
            if (text) {
                Py_DECREF(error);
                PyErr_SetObject(PyExc_TypeError, text.ptr());
                return;
            }
        }
    } catch (...) {
        // No hint to be had: the message stays as the binding raised it.
    }
    // Takes over the reference to `error`, so it is not released here. It also replaces an
    // exception left by a failed format above.
    PyErr_SetRaisedException(error);
}
#endif

}  // namespace

// Fills `out` with one owned reference per named parameter in declaration order, then the dict of
// extra keywords if there is a "**" parameter. Positional arguments go first, then keywords, then
// the check for surplus positionals, then defaults; this order decides which error wins when a
// call has several. On false a Python exception is set, and no C++ exception leaves the function.
bool bind_arguments(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::vector<py::object>& out) {
    try {
        const auto& names = f->core->param_names;
        const Py_ssize_t named = static_cast<Py_ssize_t>(names.size());
        const Py_ssize_t argcount = static_cast<Py_ssize_t>(f->core->positional);
        // An empty object means "not bound yet". The later steps rely on it to detect duplicates,
        // missing arguments and places for defaults.
        out.assign(names.size(), py::object());
        py::dict extra;

        // Surplus arguments are left out here and reported after the keyword loop, since that
        // message also counts keyword-only arguments.
        Py_ssize_t n = nargs > argcount ? argcount : nargs;
        for (Py_ssize_t j = 0; j < n; ++j) out[j] = py::reinterpret_borrow<py::object>(args[j]);

        Py_ssize_t kwcount = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t i = 0; i < kwcount; ++i) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
            if (!PyUnicode_Check(keyword)) {
                set_keywords_must_be_strings(f->name);
                return false;
            }
            // Parameter names are interned, and keywords written in source usually are too, so
            // comparing pointers mostly settles it. The second loop compares by value for equal
            // strings that are distinct objects.
            Py_ssize_t j = 0;
            for (; j < named; ++j) {
                if (names[j].ptr() == keyword) break;
            }
            if (j == named) {
                for (j = 0; j < named; ++j) {
                    int cmp = PyObject_RichCompareBool(keyword, names[j].ptr(), Py_EQ);
                    if (cmp < 0) return false;
                    if (cmp > 0) break;
                }
            }
            if (j == named && f->core->var_keyword) {
                // In a vectorcall the keyword values follow the positional ones in the order of
                // `kwnames`. With two positionals and keywords x and y, the value of y is args[3].
                extra[keyword] = py::reinterpret_borrow<py::object>(args[nargs + i]);
                continue;
            }
            if (j == named) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             f->name, keyword);
#if PY_VERSION_HEX >= 0x030D0000
                suggest_keyword(f, keyword);
#endif
                return false;
            }
            // Filled already by a positional argument, as in f(1, a=2) where a is the first
            // parameter.
            if (out[j]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             f->name, keyword);
                return false;
            }
            out[j] = py::reinterpret_borrow<py::object>(args[nargs + i]);
        }

        if (nargs > argcount) {
            too_many_positional(f, nargs, out);
            return false;
        }

        if (nargs < argcount) {
            Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
            // Index of the first parameter with a default. With three positional parameters and
            // one default m is 2: slots 0 and 1 are required, and slot 2 may be filled from the
            // tuple. The scan can start at `nargs` because earlier slots hold positionals.
            Py_ssize_t m = argcount - defcount;
            for (Py_ssize_t i = nargs; i < m; ++i) {
                if (!out[i]) {
                    missing_arguments(f, out, m);
                    return false;
                }
            }
            for (Py_ssize_t i = 0; i < defcount; ++i) {
                if (!out[m + i]) {
                    out[m + i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(f->defaults, i));
                }
            }
        }
        for (Py_ssize_t i = argcount; i < named; ++i) {
            if (!out[i]) {
                PyObject* d = f->kwdefaults ? PyDict_GetItemWithError(f->kwdefaults, names[i].ptr()) : nullptr;
                // The lookup gives null both for an absent key and for a failed comparison. Only
                // the absent key gets the TypeError; an exception already set is passed on.
                if (!d) {
                    if (!PyErr_Occurred()) {
                        PyErr_Format(PyExc_TypeError,
                                     "%U() missing 1 required keyword-only argument: '%U'", f->name,
                                     names[i].ptr());
                    }
                    return false;
                }
                out[i] = py::reinterpret_borrow<py::object>(d);
            }
        }
        // Added even when empty, so the body can count on a dict after the named arguments.
        if (f->core->var_keyword) out.push_back(std::move(extra));
        return true;
    } catch (...) {
        set_error_from_current_exception();
        return false;
    }
}

}  // namespace rt
