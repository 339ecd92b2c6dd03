// The state that is one per process, whichever module uses it: kept by the
// private module vemra.diagnoser._state in a capsule, and found there by the
// others. Header-only, so that every module compiles it in without linking
// against another.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <mutex>

namespace process_state {

namespace py = pybind11;

constexpr const char* kCapsule = "vemra.diagnoser._state._state";

// Whether progress bars are on: by enable(), or inside any open progress()
// block. Read and changed with the GIL held.
struct ProgressSwitch {
    bool always = false;
    Py_ssize_t blocks = 0;
    bool on() const { return always || blocks > 0; }
};

// Never destroyed: workers may use it at exit.
struct State {
    // Seeding and drawing numpy's global generator, across every fit.
    std::mutex draw_lock;
    // The one Dask pool of the fits' worker threads (a strong reference,
    // made on first use; GIL held).
    PyObject* dask_pool = nullptr;
    // The functions a fit's module-level names must reach for the fast path,
    // remembered when the first module that needs them is imported (a tuple;
    // GIL held).
    PyObject* originals = nullptr;
    ProgressSwitch progress;
    // The route the last Robustness.fit took, for the tests.
    std::atomic<const char*> noise_route{nullptr};
    // The tables of numpy's standard normal sampler, read by the first noise
    // drawn natively (a compute::NormalTables, never freed; null when they
    // could not be read or did not give numpy's numbers), and whether that
    // was tried. GIL held.
    const void* normal_tables = nullptr;
    bool normal_tables_tried = false;
};

// The process's state; imports vemra.diagnoser._state the first time, which
// each module does while it is imported. Needs the GIL.
inline State& get() {
    static State* state = nullptr;
    if (!state) {
        py::object capsule = py::module_::import("vemra.diagnoser._state").attr("_state");
        void* found = PyCapsule_GetPointer(capsule.ptr(), kCapsule);
        if (!found) throw py::error_already_set();
        state = static_cast<State*>(found);
    }
    return *state;
}

}  // namespace process_state
