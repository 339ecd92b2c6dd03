// Dask collections as input: recognised without importing dask, and turned
// into concrete values with one compute. Header-only, so that every module
// compiles it in without linking against another.
#pragma once

#include <vector>

#include "runtime/runtime.hpp"

namespace scale {

// True for a Dask collection (an array, a data frame, a delayed value).
inline bool is_dask(const py::handle& v) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(v.ptr()));
    if (!PyObject_HasAttrString(type, "__dask_graph__")) return false;
    py::object dask = py::module_::import("dask");
    return rt::truth(dask.attr("is_dask_collection")(v));
}

// A Dask array (dask.array.Array); false without importing dask when it has
// not been imported.
inline bool is_dask_array(const py::handle& v) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* array = PyDict_GetItemString(modules, "dask.array");
    if (!array) return false;
    py::object cls = py::reinterpret_borrow<py::object>(array).attr("Array");
    int r = PyObject_IsInstance(v.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// A Dask array with only the tasks its own blocks need. A slice of a
// concatenation keeps, through its high-level graph, the data of every part,
// and a distributed client would send all of it with each compute.
inline py::object culled(const py::object& array) {
    py::object dask_core = py::module_::import("dask.core");
    py::object keys = py::list(dask_core.attr("flatten")(array.attr("__dask_keys__")()));
    py::dict tasks(array.attr("__dask_graph__")());
    py::object needed = py::module_::import("dask.optimization").attr("cull")(tasks, keys)[py::int_(0)];
    py::object cls = py::module_::import("dask.array").attr("Array");
    return cls(needed, array.attr("name"), array.attr("chunks"),
               pybind11::arg("meta") = array.attr("_meta"));
}

// The values with every Dask collection among them computed, all in one
// dask.compute; other values are returned as they are.
inline std::vector<py::object> concrete(std::vector<py::object> values) {
    bool any = false;
    for (const auto& v : values) any = any || is_dask(v);
    if (!any) return values;
    py::tuple args(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        args[i] = is_dask_array(values[i]) ? culled(values[i]) : values[i];
    }
    py::object computed = py::module_::import("dask").attr("compute")(*args);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = computed[py::int_(i)];
    return values;
}

inline py::object concrete(const py::object& value) {
    if (!is_dask(value)) return value;
    return concrete(std::vector<py::object>{value})[0];
}

}  // namespace scale
