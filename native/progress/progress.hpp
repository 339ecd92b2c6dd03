// Internal declarations shared by the source files of module progress.
#pragma once

#include <utility>
#include <vector>

#include "runtime/runtime.hpp"

namespace progress {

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
