// Module vemra.diagnoser._state: the process-wide state of the other modules
// (common/process_state.hpp), in a capsule, and a view of it for the tests.
#include "common/process_state.hpp"
#include "runtime/runtime.hpp"

namespace {

// The first call creates the one State and later calls return the same object, so the capsule and
// both view functions below read the same fields.
process_state::State& state() {
    static auto* s = new process_state::State();  // never destroyed
    return *s;
}

py::object noise_route(rt::Scope&) {
    // Loaded once into a local, so the null test and the string use the same pointer even if
    // another thread stores a new route in between.
    const char* route = state().noise_route.load();
    if (!route) return py::none();
    return py::str(route);
}

py::object native_normals(rt::Scope&) {
    // Null tables alone can't tell "not tried yet" from "tried and failed": the flag unset gives
    // None, set with null tables gives False.
    if (!state().normal_tables_tried) return py::none();
    return py::bool_(state().normal_tables != nullptr);
}

void build(rt::Module& m) {
    // The null destructor means the capsule doesn't own the State, so dropping it leaves the
    // pointer valid. PyCapsule_GetPointer needs the same name, and the capsule keeps only a
    // pointer to that name, so kCapsule must outlive it.
    m.bind("_state", rt::steal(PyCapsule_New(&state(), process_state::kCapsule, nullptr)));
    m.bind("noise_route",
           m.function({"noise_route", {}, py::tuple(),
                       "The route the last Robustness.fit took: 'planned' for the noise engine,\n"
                       "else why it took the steps one by one; None before any fit.",
                       20},
                      noise_route));
    m.bind("native_normals",
           m.function({"native_normals", {}, py::tuple(),
                       "Whether inspection draws numpy's standard normal numbers natively: None\n"
                       "before its first draw, then whether numpy's sampler was read and checked.",
                       30},
                      native_normals));
}

}  // namespace

RT_MODULE(_state, "vemra.diagnoser._state", "Process-wide state of the diagnoser's modules.", build)
