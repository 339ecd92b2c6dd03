// Internal declarations shared by the source files of module progress.
#pragma once

#include <utility>
#include <vector>

#include "runtime/runtime.hpp"

namespace progress {

// A module-level function of the module being built.
template <class F>
py::object function(const rt::Module& m, const char* name, std::vector<std::string> params,
                    const char* doc, int line, F f) {
    rt::FunctionInfo info;
    info.name = name;
    info.qualname = name;
    info.frame = m.info()->name + "." + name;
    info.params = std::move(params);
    info.defaults = py::tuple();
    info.doc = doc;
    info.line = line;
    rt::Body body = rt::body_of(name, info.params.size(), std::move(f));
    return rt::make_function(m.info(), std::move(info), std::move(body));
}

// Whether bars are on: by enable(), or inside any open progress() block.
// Read and changed with the GIL held.
struct Switch {
    bool always = false;
    Py_ssize_t blocks = 0;
    bool on() const { return always || blocks > 0; }
};
Switch& state();

// Imports tqdm.auto, or raises ModuleNotFoundError naming the extra that installs it.
void require_tqdm();

// The module-level functions enable, disable, _enabled and _open_bar.
void bind_switches(const rt::Module& m);

// The context manager class progress.
py::object make_progress(const rt::Module& m);

}  // namespace progress
