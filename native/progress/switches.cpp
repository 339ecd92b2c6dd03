// The on/off switch of the bars and the opening of one bar.
#include "progress/progress.hpp"

namespace progress {
namespace {

using namespace pybind11::literals;

// Switches bars on and off for the process and opens single tqdm bars. enable sets a flag of its
// own, apart from the count of open blocks, so disable cannot end a block. Both enable and
// entering a block first call require_tqdm, so a missing package is reported there.
void enable(rt::Scope&) {
    require_tqdm();
    state().always = true;
}

void disable(rt::Scope&) { state().always = false; }

py::object enabled(rt::Scope&) { return py::bool_(state().on()); }

// A new tqdm.auto bar, looked up at each call, with the options of the
// innermost open block over the call's own description and unit.
py::object open_bar(rt::Scope& s, py::object desc, py::object total, py::object unit) {
    py::object tqdm = py::module_::import("tqdm.auto").attr("tqdm");
    py::dict options;
    options["desc"] = desc;
    options["unit"] = unit;
    py::list blocks = s.g("_blocks");
    // The order of the steps sets the priority: block options may replace desc and unit, while
    // total is written last and always comes from the call.
    if (rt::length(blocks) > 0) options.attr("update")(blocks[py::int_(-1)].attr("_options"));
    options["total"] = total;
    return tqdm(**options);
}

}  // namespace

Switch& state() { return process_state::get().progress; }

void require_tqdm() {
    PyObject* m = PyImport_ImportModule("tqdm.auto");
    if (m) {
        Py_DECREF(m);
        return;
    }
    // Only a failed import is reworded. Other errors raised while tqdm loads pass through
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
    // Takes the pending import error out of Python's error state, so that the new
    // ModuleNotFoundError can be raised with it as the cause.
    py::error_already_set cause;
    py::raise_from(cause, PyExc_ModuleNotFoundError,
                   "progress bars need tqdm: pip install \"vemra-diagnoser[progress]\"");
    throw py::error_already_set();
}

void bind_switches(const rt::Module& m) {
    m.bind("enable", m.function({"enable", {}, py::tuple(), "Turn progress bars on until disable().", 40},
                                enable));
    m.bind("disable", m.function({"disable", {}, py::tuple(),
                                  "Turn off the progress bars that enable() turned on; open\n"
                                  "progress() blocks keep theirs.",
                                  46},
                                 disable));
    m.bind("_enabled", m.function({"_enabled", {}, py::tuple(), "Whether a call starting now shows a bar.", 52},
                                  enabled));
    m.bind("_open_bar", m.function({"_open_bar", {"desc", "total", "unit"}, py::tuple(),
                                    "A new bar of total units (None: unknown) described by desc.", 56},
                                   open_bar));
}

}  // namespace progress
