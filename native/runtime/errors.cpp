// Turning C++ failures into Python exceptions, the fixed error texts, and the
// traceback entry that every native function adds on its way out.

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

#if PY_VERSION_HEX >= 0x030D0000
// Python 3.13 declares it only in its internal headers; it is still exported.
extern "C" void _PyTraceback_Add(const char*, const char*, int);
#endif

namespace rt {

// Call it only from inside a catch handler: the bare throw rethrows the exception being handled
// and would end the process if there were none. The pybind11 types and bad_alloc come before
// std::exception, their base, or that handler would turn them all into SystemError.
void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown native error");
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native error without an exception");
}

void add_traceback_frame(const std::string& frame, const std::string& file, int line) noexcept {
    if (PyErr_Occurred()) _PyTraceback_Add(frame.c_str(), file.c_str(), line);
}

// Does not return. The exception must be set first, because error_already_set captures the pending
// one when constructed.
void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise_unbound_local(const char* name) {
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", name);
    throw py::error_already_set();
}

// Draws at most one item beyond `n`, so even an endless iterator is rejected promptly. With n = 2,
// three items raise "too many values" and one item raises "expected 2, got 1".
std::vector<py::object> unpack(const py::handle& iterable, std::size_t n) {
    py::iterator it = py::iter(iterable);
    std::vector<py::object> values;
    for (; it != py::iterator::sentinel() && values.size() < n; ++it) {
        values.push_back(py::reinterpret_borrow<py::object>(*it));
    }
    if (values.size() < n) {
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                    ", got " + std::to_string(values.size()) + ")");
    }
    if (it != py::iterator::sentinel()) {
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    return values;
}

// Sets the error without throwing; bind_arguments then returns false.
void set_keywords_must_be_strings(PyObject* name) {
    PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", name);
}

}  // namespace rt
