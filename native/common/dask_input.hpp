// Dask collections as input: recognised without importing dask, and turned
// into concrete values with one compute. Header-only, so that every module
// compiles it in without linking against another.
#pragma once

#include <utility>
#include <vector>

#include "common/process_state.hpp"
#include "runtime/runtime.hpp"

namespace dask_input {

using namespace pybind11::literals;

// The parts of dask used here, imported once, on the first Dask input. Never
// destroyed: the interpreter may be finalised before the library is unloaded.
struct Dask {
    py::object is_dask_collection, compute, array_type, meta_from_array, flatten, cull, chain_map,
        get_scheduler, threaded_get, config_get, cpu_count, threading;
};

inline Dask& dask() {
    static Dask* d = nullptr;
    if (!d) {
        py::object dask = py::module_::import("dask");
        py::object array = py::module_::import("dask.array");
        d = new Dask{dask.attr("is_dask_collection"), dask.attr("compute"), array.attr("Array"),
                     py::module_::import("dask.array.utils").attr("meta_from_array"),
                     py::module_::import("dask.core").attr("flatten"),
                     py::module_::import("dask.optimization").attr("cull"),
                     py::module_::import("collections").attr("ChainMap"),
                     py::module_::import("dask.base").attr("get_scheduler"),
                     py::module_::import("dask.threaded").attr("get"),
                     py::module_::import("dask.config").attr("get"),
                     py::module_::import("dask.threaded").attr("CPU_COUNT"),
                     py::module_::import("threading")};
    }
    return *d;
}

// True for a Dask collection (an array, a data frame, a delayed value).
inline bool is_dask(const py::handle& v) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(v.ptr()));
    if (!PyObject_HasAttrString(type, "__dask_graph__")) return false;
    return rt::truth(dask().is_dask_collection(v));
}

// A Dask array (dask.array.Array); false without importing dask when it has
// not been imported.
inline bool is_dask_array(const py::handle& v) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* array = PyDict_GetItemString(modules, "dask.array");
    if (!array) return false;
    int r = PyObject_IsInstance(v.ptr(), dask().array_type.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// A Dask array with only the tasks its own blocks need. A slice of a
// concatenation keeps, through its high-level graph, the layers of every
// part, and a distributed client would send all of them with each compute.
// `tasks`, when given, is a mapping that holds every task the array's own
// layer does not (the graph of the array it was sliced from, made a dict
// once), so that the whole graph is not made a dict again for each slice.
inline py::object culled(const py::object& array, const py::object& tasks = py::object()) {
    const Dask& d = dask();
    py::object keys = py::list(d.flatten(array.attr("__dask_keys__")()));
    py::object graph = array.attr("__dask_graph__")();
    py::object lookup;
    py::object layers = graph.attr("layers");
    if (tasks && layers.contains(array.attr("name"))) {
        py::object own = py::dict(layers[array.attr("name")]);
        lookup = d.chain_map(own, tasks);
    } else {
        lookup = py::dict(graph);
    }
    py::object needed = d.cull(lookup, keys)[py::int_(0)];
    return d.array_type(needed, array.attr("name"), array.attr("chunks"),
                        pybind11::arg("meta") = d.meta_from_array(array));
}

// Dask's local threaded scheduler gives every calling thread other than the
// main one a pool of its own: the pool threads of a fit would compute as many
// blocks at once as they have pools. Their computes share one pool instead,
// of the size of the main thread's, unless a pool or a number of workers is
// configured.
inline py::dict compute_options(const py::tuple& collections) {
    Dask& d = dask();
    py::dict options;
    py::object threading = d.threading;
    if (threading.attr("current_thread")().is(threading.attr("main_thread")())) return options;
    py::list lazy;
    for (py::handle c : collections) {
        if (rt::truth(d.is_dask_collection(c))) lazy.append(c);
    }
    py::object scheduler = d.get_scheduler("collections"_a = lazy);
    if (!scheduler.is(d.threaded_get)) return options;
    if (!d.config_get("pool", py::none()).is_none()) return options;
    if (!d.config_get("num_workers", py::none()).is_none()) return options;
    // One pool for the process, whichever module computes.
    PyObject*& pool = process_state::get().dask_pool;
    if (!pool) {
        pool = py::module_::import("concurrent.futures")
                   .attr("ThreadPoolExecutor")(d.cpu_count, "thread_name_prefix"_a = "dask-shared")
                   .release()
                   .ptr();
    }
    options["pool"] = py::handle(pool);
    return options;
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
    py::object computed = dask().compute(*args, **compute_options(args));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = computed[py::int_(i)];
    return values;
}

inline std::pair<py::object, py::object> concrete_pair(const py::object& a, const py::object& b) {
    std::vector<py::object> v = concrete({a, b});
    return {v[0], v[1]};
}

inline py::object concrete(const py::object& value) {
    if (!is_dask(value)) return value;
    return concrete(std::vector<py::object>{value})[0];
}

}  // namespace dask_input
